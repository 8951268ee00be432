// Membership time left, from numbers the service sends: any 64-bit value may arrive, so
// the arithmetic saturates instead of overflowing.
#pragma once

#include <cstdint>
#include <limits>

namespace norvela {

// vipTime - (serverTime + elapsed), clamped to the 64-bit range.
inline std::int64_t membershipSecondsLeft(std::int64_t vipTime, std::int64_t serverTime, std::int64_t elapsed = 0) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t now = 0;
    if (__builtin_add_overflow(serverTime, elapsed, &now)) now = elapsed > 0 ? kMax : kMin;
    std::int64_t left = 0;
    if (__builtin_sub_overflow(vipTime, now, &left)) left = now > 0 ? kMin : kMax;
    return left;
}

}  // namespace norvela
