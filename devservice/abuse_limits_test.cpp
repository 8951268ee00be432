/*
 * Drives the throttle and the quota with made-up timestamps, so waits, expiry and day changes are
 * tested without sleeping. Small limits passed to the constructors bring each threshold within a
 * few calls.
 */
#include "devservice/abuse_limits.h"

#include <gtest/gtest.h>

#include <limits>

namespace norvela::devservice {
namespace {

TEST(SignInThrottle, AccountWaitsAfterItsFreeFailuresAndTheWaitDoubles) {
    SignInThrottle throttle(3, 100);
    const std::int64_t t = 1'700'000'000;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(throttle.waitSeconds("alice", "dev1", t), 0) << i;
        throttle.failed("alice", "dev1", t);
    }
    constexpr auto first = SignInThrottle::kFirstWaitSeconds;
    // The account's third failure starts the wait, and it holds from any client; dev1 itself has
    // only 3 of its 100.
    EXPECT_EQ(throttle.waitSeconds("alice", "dev2", t), first) << "another client does not help";
    EXPECT_EQ(throttle.waitSeconds("bob", "dev1", t), 0) << "other accounts are not held up";
    throttle.failed("alice", "dev1", t + 1);
    // The fourth failure doubles the wait to 60 s, counted from that failure at t + 1.
    EXPECT_EQ(throttle.waitSeconds("alice", "dev1", t + 1), 2 * first);
    EXPECT_EQ(throttle.waitSeconds("alice", "dev1", t + 1 + 2 * first), 0) << "the wait runs out";
    // This brings the count to 24, far past the point where doubling reaches the cap.
    for (int i = 0; i < 20; ++i) throttle.failed("alice", "dev1", t + 2);
    EXPECT_EQ(throttle.waitSeconds("alice", "dev1", t + 2), SignInThrottle::kMaxWaitSeconds);
    EXPECT_EQ(throttle.waitSeconds("alice", "dev1", t + 2 + SignInThrottle::kForgetSeconds), 0);
    throttle.failed("alice", "dev1", t);
    throttle.succeeded("alice");
    EXPECT_EQ(throttle.waitSeconds("alice", "dev1", t), 0);
}

TEST(SignInThrottle, ClientGuessingManyAccountsWaitsAndItsOwnAccountDoesNotReset) {
    SignInThrottle throttle(3, 5);
    const std::int64_t t = 1'700'000'000;
    // Each account fails once, below its limit of 3, so only the client's own count can cause the
    // wait.
    for (int i = 0; i < 5; ++i) throttle.failed("user" + std::to_string(i), "dev1", t);
    EXPECT_EQ(throttle.waitSeconds("someone", "dev1", t), SignInThrottle::kFirstWaitSeconds);
    EXPECT_EQ(throttle.waitSeconds("someone", "dev2", t), 0);
    throttle.succeeded("mine");
    EXPECT_EQ(throttle.waitSeconds("someone", "dev1", t), SignInThrottle::kFirstWaitSeconds);
}

TEST(DailyQuota, EachDeviceHasItsAllowancePerChinaDay) {
    DailyQuota quota(3);
    // Shifted by 8 hours, the time lies 22400 s into its day, which puts dayStart at 1699977600.
    const std::int64_t dayStart = 1'700'000'000 - (1'700'000'000 + 8 * 3600) % 86400;  // 00:00 in China
    EXPECT_TRUE(quota.take("a", 2, dayStart));
    EXPECT_FALSE(quota.take("a", 2, dayStart + 10)) << "nothing is taken from a request that does not fit";
    EXPECT_TRUE(quota.take("a", 1, dayStart + 86399));
    EXPECT_FALSE(quota.take("a", 1, dayStart + 86399));
    EXPECT_TRUE(quota.take("b", 3, dayStart + 100));
    EXPECT_TRUE(quota.take("a", 3, dayStart + 86400)) << "a new day";
    EXPECT_FALSE(quota.take("a", -1, dayStart + 86400));
    // An amount this large has to be refused without the sum overflowing.
    EXPECT_FALSE(quota.take("c", std::numeric_limits<std::int64_t>::max(), dayStart));
}

}  // namespace
}  // namespace norvela::devservice
