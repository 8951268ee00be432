#include "platform/process_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using norvela::platform::processAgeMilliseconds;

// The age is the process's own: a child forked later is younger by at least the time in
// between, whatever the load (the parent's reading comes after the child's).
TEST(ProcessClock, ChildForkedLaterIsYounger) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::int64_t age = processAgeMilliseconds().value_or(-1);
        const ssize_t n = write(pipeFds[1], &age, sizeof age);
        _exit(n == sizeof age ? 0 : 1);
    }
    close(pipeFds[1]);
    std::int64_t childAge = -2;
    ASSERT_EQ(read(pipeFds[0], &childAge, sizeof childAge), static_cast<ssize_t>(sizeof childAge));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const auto parentAge = processAgeMilliseconds();
    ASSERT_TRUE(parentAge.has_value());
    EXPECT_GE(childAge, 0);
    // 300 ms apart, less one clock tick of the start stamps' resolution on either side.
    EXPECT_GE(*parentAge - childAge, 250) << "parent " << *parentAge << " ms, child " << childAge << " ms";
}

TEST(ProcessClock, AgeNeverGoesBack) {
    const auto first = processAgeMilliseconds();
    const auto second = processAgeMilliseconds();
    ASSERT_TRUE(first && second);
    EXPECT_GE(*second, *first);
}

}  // namespace
