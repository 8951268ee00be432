/*
 * Feeds hand-written JSON process reports to a ProcessRegistry and checks the table rows, the
 * events and the registered pids that come out. Most tests go through the fixture's query(), which
 * merges a report and then reconciles against the set of running pids, while the sink records each
 * event in order. The table, the events and the tick carry over from one query to the next inside
 * a test, so later expectations build on earlier queries. gtest makes a new fixture for each test,
 * so nothing leaks between tests.
 */
#include "engine/process_registry.h"

#include "engine/json_util.h"

#include <gtest/gtest.h>

#include <utility>

namespace norvela {
namespace {

using Events = std::vector<std::pair<EngineEventKind, ProcessEntry>>;

class RegistryTest : public ::testing::Test {
protected:
    // One query: merge the report with these pids running, then reconcile.
    void query(const std::string& report, std::set<std::uint32_t> running) {
        // The parsed value is dereferenced below, so the ASSERT has to come first. A failing
        // ASSERT leaves only query(), not the test that called it.
        const auto value = json::parse(report);
        ASSERT_TRUE(value) << report;
        // The tick is raised before the call, so each merge gets a higher one than the last; the
        // first query passes 101.
        registry.merge(*value, running, ++tick, 1000, sink);
        registry.reconcile(running, sink);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : registry.table()) out.push_back(e.name);
        return out;
    }
    int count(EngineEventKind kind) const {
        int n = 0;
        // The comparison adds 0 or 1. The count runs over the whole test so far, not just the last
        // query.
        for (const auto& [k, e] : events) n += (k == kind);
        return n;
    }
    // Gives one member, "key":{...}, without outer braces, so the caller can join several with
    // commas or pass the result as next to nest a child. Texts go in unescaped: a quote or
    // backslash in a name would break the JSON.
    static std::string proc(const std::string& key, int pid, const std::string& name, const std::string& ip = "1.1.1.1:1080",
                            const std::string& next = "") {
        std::string text = "\"" + key + "\":{\"Pid\":" + std::to_string(pid) + ",\"Name\":\"" + name + "\",\"Ip\":\"" + ip +
                           "\",\"City\":\"hz\",\"Isp\":\"dx\"";
        if (!next.empty()) text += ",\"Next\":{" + next + "}";
        return text + "}";
    }

    ProcessRegistry registry;
    Events events;
    // Each entry is stored as a copy, so a test can still read it after the registry has dropped
    // the row.
    ProcessEventSink sink = [this](EngineEventKind kind, const ProcessEntry& e) { events.emplace_back(kind, e); };
    std::uint32_t tick = 100;
};

TEST_F(RegistryTest, RepeatedNamesAreNumberedAndTheCounterOutlivesTheProcesses) {
    query("{" + proc("a", 1, "x.exe") + "," + proc("b", 2, "x.exe") + "," + proc("c", 3, "x.exe") + "}", {1, 2, 3});
    // The first holder of a name keeps it bare, and the number starts at 2 with the second.
    EXPECT_EQ(names(), (std::vector<std::string>{"x.exe", "x.exe2", "x.exe3"}));
    EXPECT_EQ(count(EngineEventKind::ProcessAdded), 3);
    query("{}", {});
    EXPECT_TRUE(registry.table().empty());
    EXPECT_EQ(count(EngineEventKind::ProcessGone), 3);
    query("{" + proc("a", 4, "x.exe") + "}", {4});
    // Three x.exe were seen before and all are gone, yet the newcomer is the fourth, not the
    // first.
    EXPECT_EQ(names(), (std::vector<std::string>{"x.exe4"}));
    registry.clearTable();  // an engine restart starts the numbering again
    query("{" + proc("a", 5, "x.exe") + "}", {5});
    EXPECT_EQ(names(), (std::vector<std::string>{"x.exe"}));
}

TEST_F(RegistryTest, IpIsTheTextBeforeTheFirstColon) {
    query("{" + proc("a", 1, "a.exe", "5.6.7.8:1080") + "," + proc("b", 2, "b.exe", "5.6.7.8") + "," +
              proc("c", 3, "c.exe", "") + "}",
          {1, 2, 3});
    ASSERT_EQ(registry.table().size(), 3u);
    EXPECT_EQ(registry.table()[0].ip, "5.6.7.8");
    // Without a colon the result is empty, not the whole text.
    EXPECT_EQ(registry.table()[1].ip, "");
    EXPECT_EQ(registry.table()[2].ip, "");
}

TEST_F(RegistryTest, ChildKeepsItsStaleParentVisible) {
    query("{" + proc("a", 10, "game.exe", "1.1.1.1:1", proc("k", 11, "helper.exe")) + "}", {10, 11});
    ASSERT_EQ(registry.table().size(), 1u);
    ASSERT_EQ(registry.table()[0].children.size(), 1u);
    // The parent pid comes from the nesting under Next; the report itself has no field for it.
    EXPECT_EQ(registry.table()[0].children[0].parentPid, 10u);
    EXPECT_EQ(count(EngineEventKind::ChildProcessAdded), 1);
    // The parent has ended, the child still runs: the parent's row stays.
    query("{" + proc("a", 10, "game.exe", "1.1.1.1:1", proc("k", 11, "helper.exe")) + "}", {11});
    ASSERT_EQ(registry.table().size(), 1u);
    EXPECT_TRUE(registry.table()[0].stale);
    EXPECT_EQ(count(EngineEventKind::ProcessGone), 0);
    // Not reported at all any more, still held by the child.
    query("{" + proc("k", 11, "helper.exe") + "}", {11});
    ASSERT_EQ(registry.table().size(), 1u);
    EXPECT_EQ(registry.table()[0].pid, 10u);
    // The child ends too: both go, the child first.
    query("{}", {});
    EXPECT_TRUE(registry.table().empty());
    ASSERT_EQ(count(EngineEventKind::ProcessGone), 2);
    // Order matters here: a listener hears of the child's end while it can still know the parent.
    EXPECT_EQ(events[events.size() - 2].second.pid, 11u);
    EXPECT_EQ(events.back().second.pid, 10u);
}

TEST_F(RegistryTest, PidNotRunningGoesAtTheSameQuery) {
    // The pid is reported but missing from the running set, so merge adds the row and reconcile
    // removes it within one query. Both events are still sent, in that order.
    query("{" + proc("a", 77, "ghost.exe") + "}", {});
    EXPECT_TRUE(registry.table().empty());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, EngineEventKind::ProcessAdded);
    EXPECT_EQ(events[1].first, EngineEventKind::ProcessGone);
    EXPECT_TRUE(events[1].second.stale);
}

TEST_F(RegistryTest, GrandchildrenHangFlatUnderTheTopLevelAncestor) {
    const std::string grandchild = proc("g", 22, "gc.exe");
    query("{" + proc("a", 20, "top.exe", "1.1.1.1:1", proc("c", 21, "child.exe", "1.1.1.1:1", grandchild)) + "}",
          {20, 21, 22});
    ASSERT_EQ(registry.table().size(), 1u);
    const auto& children = registry.table()[0].children;
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].pid, 21u);
    EXPECT_EQ(children[1].pid, 22u);
    // The direct parent in the report is 21, but the entry names 20, the row it hangs under.
    EXPECT_EQ(children[1].parentPid, 20u);
    // Asking for a grandchild's pid leads to the top-level row, not to the entry itself.
    EXPECT_EQ(registry.findTree(22)->pid, 20u);
    EXPECT_EQ(registry.findTree(20)->children.size(), 2u);
    EXPECT_FALSE(registry.findTree(99));
}

TEST_F(RegistryTest, ChangedAddressIsReportedOnce) {
    query("{" + proc("a", 1, "a.exe", "1.1.1.1:1") + "}", {1});
    query("{" + proc("a", 1, "a.exe", "2.2.2.2:1") + "}", {1});
    // Only the port differs from the query before, and the port is cut off before the comparison,
    // so no second change is reported. The first sighting counts as added, not changed.
    query("{" + proc("a", 1, "a.exe", "2.2.2.2:9") + "}", {1});
    ASSERT_EQ(count(EngineEventKind::ProcessChanged), 1);
    EXPECT_EQ(events.back().second.ip, "2.2.2.2");
    EXPECT_EQ(events.back().second.pid, 1u);
}

TEST_F(RegistryTest, ErrorReplyCarriesNothingAndEmptiesTheTable) {
    query("{" + proc("a", 1, "a.exe") + "}", {1});
    const auto value = json::parse(R"({"error":"busy"})");
    EXPECT_EQ(registry.merge(*value, {1}, ++tick, 0, sink), 0);
    // Pid 1 is still passed as running, yet the row goes, because the error reply did not report
    // it.
    registry.reconcile({1}, sink);
    EXPECT_TRUE(registry.table().empty());
}

TEST_F(RegistryTest, RegisteredPidsFollowTheRunningProcesses) {
    registry.registeredNames = {"emu.exe"};
    query("{" + proc("a", 1, "emu.exe") + "," + proc("b", 2, "other.exe") + "}", {1, 2});
    EXPECT_EQ(registry.registeredPids, (std::set<std::uint32_t>{1}));
    // Leaving out pid 1 must take it out of registeredPids as well as out of the table.
    query("{" + proc("b", 2, "other.exe") + "}", {2});
    EXPECT_TRUE(registry.registeredPids.empty());
}

TEST_F(RegistryTest, MalformedReportsChangeNothingHarmful) {
    // Each text is valid JSON of the wrong shape: fields of other types, a missing or negative
    // pid, one too large for an integer type, an array or a bare number at the top. No table
    // content is checked; the test passes when merge and reconcile get through them all.
    const char* reports[] = {
        R"({"a":1,"b":"x","c":null,"d":[1]})",
        R"({"a":{"Pid":"12","Name":5,"Ip":7,"City":[],"Isp":{},"Next":3}})",
        R"({"a":{"Pid":-5,"Next":{"b":{"Pid":1e40,"Next":{"c":{"error":1}}}}}})",
        R"([{"Pid":1}])",
        R"(42)",
        R"({"a":{"Next":{"b":{"Pid":3}}}})",
    };
    for (const char* report : reports) {
        const auto value = json::parse(report);
        ASSERT_TRUE(value) << report;
        registry.merge(*value, {0, 3}, ++tick, 0, sink);
        registry.reconcile({0, 3}, sink);
    }
    SUCCEED();
}

}  // namespace
}  // namespace norvela
