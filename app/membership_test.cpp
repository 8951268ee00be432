/*
 * Checks the clamping with a table of ordinary values and values at both 64-bit limits.
 */
#include "app/membership.h"

#include <gtest/gtest.h>

#include <limits>
#include <tuple>
#include <vector>

namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// In {0, kMax, kMax} the sum clamps to kMax and 0 - kMax still fits, giving kMin + 1; in {0, kMin,
// -1} it clamps to kMin, whose negation does not fit, so the result is kMax.
TEST(Membership, SecondsLeftSaturateNearTheLimits) {
    // vipTime, serverTime, elapsed, expected
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> cases = {
        {1'800'000'000, 1'700'000'000, 0, 100'000'000},
        {1'700'000'000, 1'700'000'000, 60, -60},
        {kMax, kMin, 0, kMax},
        {kMin, kMax, 0, kMin},
        {kMax, -1, 0, kMax},
        {kMin, 1, 0, kMin},
        {0, kMax, kMax, kMin + 1},
        {0, kMin, -1, kMax},
        {kMax, kMax, 0, 0},
        {kMin, kMin, 0, 0},
    };
    for (const auto& [vip, server, elapsed, expected] : cases)
        EXPECT_EQ(norvela::membershipSecondsLeft(vip, server, elapsed), expected) << vip << " " << server << " " << elapsed;
}

}  // namespace
