// The relay's probe times: new lines at once, failures backed off, healthy lines seldom.
#include "proxyengine/relay/probe_schedule.h"

#include <gtest/gtest.h>

namespace norvela::proxyengine::relay {
namespace {

using namespace std::chrono_literals;
using Clock = ProbeSchedule::Clock;

TEST(ProbeSchedule, NewLinesAtOnceThenUpSeldomAndDownBackedOff) {
    ProbeSchedule schedule(60s, 3s, 60s);
    const Clock::time_point t0{};
    EXPECT_FALSE(schedule.next());  // no line: nothing to wake for
    schedule.setLines({"a:1", "b:1"}, t0);
    EXPECT_EQ(schedule.next(), t0);
    EXPECT_EQ(schedule.takeDue(t0, 1s), (std::vector<std::string>{"a:1", "b:1"}));
    // Taken lines wait for their results, not for the next pass.
    EXPECT_TRUE(schedule.takeDue(t0 + 2s, 1s).empty());

    EXPECT_EQ(schedule.result("a:1", true, t0), t0 + 60s);
    // b fails again and again: 3, 6, 12, 24, 48 s, then no more than 60 s.
    const Clock::duration waits[] = {3s, 6s, 12s, 24s, 48s, 60s, 60s};
    Clock::time_point now = t0;
    for (const auto wait : waits) {
        EXPECT_EQ(schedule.result("b:1", false, now), now + wait);
        now += wait;
    }
    // One answer resets the back-off.
    EXPECT_EQ(schedule.result("b:1", true, now), now + 60s);
    EXPECT_EQ(schedule.result("b:1", false, now), now + 3s);
    EXPECT_FALSE(schedule.result("gone:1", true, now));
}

TEST(ProbeSchedule, LinesDueCloseTogetherShareAWakeUpAndGoneLinesAreForgotten) {
    ProbeSchedule schedule(60s, 3s, 60s);
    const Clock::time_point t0{};
    schedule.setLines({"a:1", "b:1", "c:1"}, t0);
    schedule.takeDue(t0, 0s);
    schedule.result("a:1", false, t0);
    schedule.result("b:1", false, t0 + 400ms);
    schedule.result("c:1", true, t0);
    EXPECT_EQ(schedule.next(), t0 + 3s);
    EXPECT_EQ(schedule.takeDue(t0 + 3s, 1s), (std::vector<std::string>{"a:1", "b:1"}));
    EXPECT_EQ(schedule.next(), t0 + 60s);

    // A line that was removed is not probed; one added later is due when it comes.
    schedule.setLines({"c:1", "d:1"}, t0 + 10s);
    EXPECT_EQ(schedule.next(), t0 + 10s);
    EXPECT_EQ(schedule.takeDue(t0 + 10s, 1s), (std::vector<std::string>{"d:1"}));
    EXPECT_FALSE(schedule.result("a:1", true, t0 + 11s));
    // A line kept across a change keeps its time.
    schedule.result("d:1", true, t0 + 10s);
    EXPECT_EQ(schedule.next(), t0 + 60s);
}

}  // namespace
}  // namespace norvela::proxyengine::relay
