/*
 * Checks the query id table with a clock passed in by hand, so expiry is tested without waiting.
 * One test sends two askers' equal ids through take and answer and expects each asker back; the
 * other fills a small table, lets it expire and then checks the header helpers.
 */
#include "proxyengine/relay/lookup_ids.h"

#include <gtest/gtest.h>

#include <set>

namespace norvela::proxyengine::relay {
namespace {

using namespace std::chrono_literals;

TEST(LookupIds, TwoAskersWithOneIdGetTheirOwnAnswers) {
    LookupIds ids;
    const auto now = LookupIds::Clock::now();
    const LookupAsker a{false, {127, 0, 0, 1}, 40000};
    const LookupAsker b{true, {0xfd, 0, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40000};
    const auto forA = ids.take(a, 0x1234, now), forB = ids.take(b, 0x1234, now);
    ASSERT_TRUE(forA && forB);
    EXPECT_NE(*forA, *forB);
    const auto backB = ids.answer(*forB, now);
    ASSERT_TRUE(backB);
    EXPECT_EQ(backB->first, b);
    EXPECT_EQ(backB->second, 0x1234);
    EXPECT_FALSE(ids.answer(*forB, now)) << "an answer is taken once";
    EXPECT_EQ(ids.answer(*forA, now)->first, a);
    // Both queries are answered by now, so no id is open; the cast wraps 65535 + 1 to 0.
    EXPECT_FALSE(ids.answer(static_cast<std::uint16_t>(*forA + 1), now));
}

TEST(LookupIds, UnansweredQueriesExpireAndTheTableIsBounded) {
    LookupIds ids(3, 5s);
    const auto now = LookupIds::Clock::now();
    std::set<std::uint16_t> taken;
    for (int i = 0; i < 3; ++i) taken.insert(*ids.take({false, {10, 0, 0, 1}, static_cast<std::uint16_t>(i + 1)}, 7, now));
    EXPECT_EQ(taken.size(), 3u);
    // The first three expire at now + 5s, so at now + 1s they still hold all three places.
    EXPECT_FALSE(ids.take({false, {10, 0, 0, 1}, 9}, 7, now + 1s)) << "full";
    const auto later = now + 6s;
    EXPECT_FALSE(ids.answer(*taken.begin(), later)) << "expired";
    EXPECT_TRUE(ids.take({false, {10, 0, 0, 1}, 9}, 7, later));
    // Expiry at now + 6s cleared the first three, which leaves only the query just taken.
    EXPECT_EQ(ids.waiting(), 1u);
    // The header's id is read and written in place, high byte first.
    std::uint8_t header[kLookupHeader] = {0xab, 0xcd};
    EXPECT_EQ(lookupId(header), 0xabcd);
    setLookupId(header, 0x0102);
    EXPECT_EQ(header[0], 1);
    EXPECT_EQ(header[1], 2);
}

}  // namespace
}  // namespace norvela::proxyengine::relay
