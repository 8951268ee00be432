// The usage record: building a record, the styled JSON, one flush timer, flushes.
#include "vpn/usage_record.h"

#include "common/text_codec.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <json/json.h>

#include <gtest/gtest.h>

namespace norvela::vpn {
namespace {

TEST(UsageRecordTest, ProcessThatRanNinetySeconds) {
    const UsageRecord r = makeUsageRecord("demo_vip", "game.exe#2", "10.200.1.7", utf8ToAnsi("广州"),
                                          utf8ToAnsi("电信"), 1'700'000'000, 1'700'000'090);
    // The time used is the gone time minus the start, 1'700'000'090 - 1'700'000'000 = 90; the
    // start itself passes through unchanged.
    EXPECT_EQ(r.timeused, 90);
    EXPECT_EQ(r.begintime, 1'700'000'000);
    EXPECT_EQ(r.area, "广州电信") << "city and carrier converted to UTF-8";
    EXPECT_EQ(r.procname, "game.exe#2");

    // Reading the text back keeps the check independent of the indentation and of the order of the
    // members.
    Json::Value parsed;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(usageRecordsJson({r}), parsed));
    ASSERT_TRUE(parsed.isArray());
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["username"].asString(), "demo_vip");
    EXPECT_EQ(parsed[0]["ip"].asString(), "10.200.1.7");
    EXPECT_EQ(parsed[0]["area"].asString(), "广州电信");
    EXPECT_EQ(parsed[0]["begintime"].asInt64(), 1'700'000'000);
    EXPECT_EQ(parsed[0]["timeused"].asInt64(), 90);
}

TEST(UsageRecordTest, ClockGoingBackGivesZeroNotANegativeTime) {
    EXPECT_EQ(makeUsageRecord("u", "p", "ip", "", "", 100, 40).timeused, 0);
}

TEST(UsageLogTest, OneTimerHoweverOftenSignedInAndFlushesOnTickAndStop) {
    UsageLog& log = UsageLog::instance();
    std::vector<std::string> sent;
    // The log outlives the test and this sender captures a local vector by reference, so it has to
    // be replaced before the test returns; a later flush would otherwise write into a destroyed
    // vector.
    log.setSender([&](const std::string& json) { sent.push_back(json); });
    log.start(30);
    log.start(30);  // a second sign-in
    EXPECT_TRUE(log.timerRunning());
    EXPECT_EQ(log.size(), 0u);

    log.add(makeUsageRecord("u", "a.exe", "ip", "", "", 1, 2));
    log.add(makeUsageRecord("u", "b.exe", "ip", "", "", 1, 3));
    // The timer fires only while this thread processes events, so the loop pumps them and leaves
    // at the first send; five seconds is just the limit before the test fails.
    const QDeadlineTimer deadline(5000);
    while (sent.empty() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_EQ(sent.size(), 1u) << "one tick, one flush of both records";
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(sent[0], parsed));
    EXPECT_EQ(parsed.size(), 2u);
    EXPECT_EQ(log.size(), 0u);

    // Empty log: ticks send nothing.
    const QDeadlineTimer quiet(100);
    while (!quiet.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(sent.size(), 1u);

    // No events are processed between this add and stop(), so the third record can leave only
    // through the flush inside stop().
    log.add(makeUsageRecord("u", "c.exe", "ip", "", "", 1, 3));
    log.stop();
    EXPECT_FALSE(log.timerRunning());
    EXPECT_EQ(sent.size(), 2u) << "sign-out flushes";

    // Records between sign-out and the next sign-in stay until a flush.
    log.add(makeUsageRecord("u", "d.exe", "ip", "", "", 1, 3));
    EXPECT_EQ(log.size(), 1u);
    log.flush();
    EXPECT_EQ(sent.size(), 3u);
    log.setSender({});
}

}  // namespace
}  // namespace norvela::vpn
