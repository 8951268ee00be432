// The process report built from fixed process lists: which processes show, where their
// children hang, which line they get, and who waits for the client's count verdict.
#include "proxyengine/report_builder.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace norvela::proxyengine {
namespace {

ProcessInfo proc(int pid, int ppid, const std::string& exe, std::uint64_t start = 0) {
    ProcessInfo p;
    p.pid = pid;
    p.ppid = ppid;
    p.startTicks = start ? start : static_cast<std::uint64_t>(pid);
    p.exeName = exe;
    p.argv0Name = exe;
    p.comm = exe.substr(0, 15);
    return p;
}

class ReportFixture : public ::testing::Test {
protected:
    void SetUp() override { pool.add({{"1.1.1.1", "1080", "Shanghai", "Telecom"}, {"2.2.2.2", "2080", "Beijing", "Unicom"}}); }

    BuiltReport build() { return buildReport(snapshot, apps, statistics, pool, ledger); }

    // The top-level entries in member order.
    static std::vector<Json::Value> tops(const Json::Value& report) {
        std::vector<Json::Value> out;
        for (const auto& name : report.getMemberNames()) out.push_back(report[name]);
        return out;
    }

    std::vector<ProcessInfo> snapshot{proc(1, 0, "systemd"), proc(50, 1, "bash")};
    NameList apps{{"game.exe", "test.exe"}};
    NameList statistics{{"test.exe"}};
    LinePool pool;
    CountLedger ledger;
};

TEST_F(ReportFixture, NamedProcessesOnlyWithTheirLinesAndTheClientsShape) {
    snapshot.push_back(proc(100, 50, "Game.EXE"));
    snapshot.push_back(proc(101, 50, "other"));
    const BuiltReport r = build();
    ASSERT_EQ(r.report.size(), 1u);
    const Json::Value e = tops(r.report)[0];
    EXPECT_EQ(e["Pid"].asUInt(), 100u);
    EXPECT_EQ(e["Name"].asString(), "game.exe");  // as the client spelled it
    EXPECT_EQ(e["Ip"].asString(), "1.1.1.1:1080");
    EXPECT_EQ(e["City"].asString(), "Shanghai");
    EXPECT_EQ(e["Isp"].asString(), "Telecom");
    EXPECT_FALSE(e.isMember("Next"));
    EXPECT_EQ(r.reported, 1);
    EXPECT_TRUE(r.toAsk.empty());
}

TEST_F(ReportFixture, DescendantsNestUnderNextWithTheLineOfTheirTop) {
    snapshot.push_back(proc(100, 50, "game.exe"));
    snapshot.push_back(proc(110, 100, "helper"));
    snapshot.push_back(proc(111, 110, "renderer"));
    snapshot.push_back(proc(120, 100, "game.exe"));  // a routed name under a routed process is a child
    snapshot.push_back(proc(200, 50, "game.exe"));
    const BuiltReport r = build();
    const auto t = tops(r.report);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0]["Pid"].asUInt(), 100u);
    EXPECT_EQ(t[1]["Pid"].asUInt(), 200u);
    EXPECT_EQ(t[1]["Ip"].asString(), "2.2.2.2:2080");  // the next line of the rotation
    const auto kids = tops(t[0]["Next"]);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[0]["Pid"].asUInt(), 110u);
    EXPECT_EQ(kids[0]["Name"].asString(), "helper");
    EXPECT_EQ(kids[0]["Ip"].asString(), "1.1.1.1:1080");
    EXPECT_EQ(kids[1]["Pid"].asUInt(), 120u);
    const auto grandKids = tops(kids[0]["Next"]);
    ASSERT_EQ(grandKids.size(), 1u);
    EXPECT_EQ(grandKids[0]["Pid"].asUInt(), 111u);
    EXPECT_EQ(r.reported, 5);
}

TEST_F(ReportFixture, OnlyProcessesWhoseTrafficGoesThroughTheLineAreGivenIt) {
    snapshot.push_back(proc(100, 50, "game.exe"));
    snapshot.push_back(proc(110, 100, "helper"));  // born before the move: still outside
    snapshot.push_back(proc(200, 50, "game.exe"));
    // A table of cases: who the routing says is carried, and who then shows a line.
    struct Case {
        const char* what;
        std::set<int> carried;
        std::set<int> withLine;
    };
    const Case cases[] = {
        {"routing not running (not started, state 4, no rights)", {}, {}},
        {"one program moved, its child not", {100}, {100}},
        {"every process moved", {100, 110, 200}, {100, 110, 200}},
        {"a child moved under a top that is not", {110}, {110}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ThroughLine through = [&](const ProcessInfo& p) { return c.carried.contains(p.pid); };
        const BuiltReport r = buildReport(snapshot, apps, statistics, pool, ledger, through);
        std::set<int> shown, withLine;
        std::function<void(const Json::Value&)> walk = [&](const Json::Value& members) {
            for (const auto& name : members.getMemberNames()) {
                const Json::Value& e = members[name];
                shown.insert(e["Pid"].asInt());
                const bool line = e.isMember("Ip");
                EXPECT_EQ(line, e.isMember("City"));
                EXPECT_EQ(line, e.isMember("Isp"));
                if (line) withLine.insert(e["Pid"].asInt());
                if (e.isMember("Next")) walk(e["Next"]);
            }
        };
        walk(r.report);
        // Every routed process is still listed, with its name; only the line's claim goes.
        EXPECT_EQ(shown, (std::set<int>{100, 110, 200}));
        EXPECT_EQ(withLine, c.withLine);
        EXPECT_EQ(r.reported, 3);
    }
    // Without the check (the stand-in mode) every listed process is given its line.
    const BuiltReport plain = build();
    EXPECT_EQ(tops(plain.report)[0]["Ip"].asString(), "1.1.1.1:1080");
    EXPECT_EQ(tops(tops(plain.report)[0]["Next"])[0]["Ip"].asString(), "1.1.1.1:1080");
}

TEST_F(ReportFixture, OlderProcessesComeFirstAndKeepTheirLines) {
    snapshot.push_back(proc(300, 50, "game.exe", 9000));
    snapshot.push_back(proc(400, 50, "game.exe", 10));
    auto r = build();
    auto t = tops(r.report);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0]["Pid"].asUInt(), 400u);
    EXPECT_EQ(t[0]["Ip"].asString(), "1.1.1.1:1080");
    EXPECT_EQ(t[1]["Ip"].asString(), "2.2.2.2:2080");
    // A line taken back moves its process on to the next of the rotation (which had come
    // round to the first line again); the other keeps its own.
    pool.removeIp("1.1.1.1");
    pool.add({{"3.3.3.3", "3080", "Wuhan", "Mobile"}});
    t = tops(build().report);
    EXPECT_EQ(t[0]["Ip"].asString(), "2.2.2.2:2080");
    EXPECT_EQ(t[0]["City"].asString(), "Beijing");
    EXPECT_EQ(t[1]["Ip"].asString(), "2.2.2.2:2080");
    // The next newcomer gets the new line.
    snapshot.push_back(proc(500, 50, "game.exe", 9500));
    t = tops(build().report);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[2]["Ip"].asString(), "3.3.3.3:3080");
}

TEST_F(ReportFixture, NoLineOrNoNameGivesAnEmptyReport) {
    snapshot.push_back(proc(100, 50, "game.exe"));
    pool.removeIp("1.1.1.1");
    pool.removeIp("2.2.2.2");
    EXPECT_TRUE(build().report.empty());
    apps = NameList{};
    pool.add({{"1.1.1.1", "1", "", ""}});
    EXPECT_TRUE(build().report.empty());
    EXPECT_EQ(reportText(build().report), "{}");
}

TEST_F(ReportFixture, CountedNamesWaitForTheVerdictAndRefusedOnesStayOut) {
    snapshot.push_back(proc(100, 50, "test.exe"));
    snapshot.push_back(proc(200, 50, "game.exe"));
    snapshot.push_back(proc(210, 200, "test.exe"));  // a counted child
    snapshot.push_back(proc(211, 210, "sub"));

    BuiltReport r = build();
    ASSERT_EQ(r.toAsk.size(), 2u);
    EXPECT_EQ(r.toAsk[0].first.pid, 100);
    EXPECT_EQ(r.toAsk[0].second, "test.exe");
    EXPECT_EQ(r.toAsk[1].first.pid, 210);
    EXPECT_EQ(r.held, 2);
    auto t = tops(r.report);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]["Pid"].asUInt(), 200u);
    EXPECT_FALSE(t[0].isMember("Next"));  // the waiting child takes its own children along

    // Asked once only.
    EXPECT_TRUE(build().toAsk.empty());

    ledger.settle(r.toAsk[0].first, true);
    ledger.settle(r.toAsk[1].first, false);
    r = build();
    EXPECT_TRUE(r.toAsk.empty());
    t = tops(r.report);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0]["Pid"].asUInt(), 100u);
    EXPECT_FALSE(t[1].isMember("Next"));
    EXPECT_EQ(ledger.grantedCount(), 1);
}

TEST_F(ReportFixture, EndedProcessesAreForgottenAndAReusedPidIsAskedAgain) {
    snapshot.push_back(proc(100, 50, "test.exe", 500));
    auto r = build();
    ASSERT_EQ(r.toAsk.size(), 1u);
    ledger.settle(r.toAsk[0].first, true);
    EXPECT_EQ(ledger.grantedCount(), 1);
    snapshot.back().startTicks = 777;  // pid 100 ended and came back as another process
    r = build();
    EXPECT_EQ(ledger.grantedCount(), 0);
    ASSERT_EQ(r.toAsk.size(), 1u);
    EXPECT_EQ(r.toAsk[0].first.startTicks, 777u);
}

TEST_F(ReportFixture, OddProcessTablesDoNotLoop) {
    // Parent links that form a ring, a process that is its own parent, and a lost parent.
    snapshot.push_back(proc(100, 101, "game.exe"));
    snapshot.push_back(proc(101, 100, "game.exe"));
    snapshot.push_back(proc(102, 102, "game.exe"));
    snapshot.push_back(proc(103, 99999, "game.exe"));
    const BuiltReport r = build();
    EXPECT_EQ(r.report.size(), 2u);  // 102 and 103; the ring has no top
}

TEST(NameList, MatchesAnyNameOfTheProcessIgnoringCase) {
    NameList names{{"Game.exe", "averyveryverylongname.exe"}};
    EXPECT_FALSE(names.add("GAME.EXE"));
    EXPECT_FALSE(names.add(""));
    ProcessInfo byArgv = proc(1, 0, "wine-preloader");
    byArgv.argv0Name = "GAME.exe";
    ASSERT_NE(names.match(byArgv), nullptr);
    EXPECT_EQ(*names.match(byArgv), "Game.exe");
    ProcessInfo cut = proc(2, 0, "");
    cut.comm = "averyveryverylo";  // 15 bytes, the kernel's cut
    EXPECT_NE(names.match(cut), nullptr);
    cut.comm = "averyvery";
    EXPECT_EQ(names.match(cut), nullptr);
    EXPECT_TRUE(names.remove("game.EXE"));
    EXPECT_EQ(names.match(byArgv), nullptr);
}

TEST(ReportText, FitsTheClientsBufferByLeavingOutTheYoungest) {
    Json::Value report(Json::objectValue);
    for (int i = 0; i < 600; ++i) {
        Json::Value e(Json::objectValue);
        e["Pid"] = i;
        e["Name"] = std::string(40, 'n');
        e["Ip"] = "100.100.100.100:10000";
        char key[8];
        std::snprintf(key, sizeof key, "%06d", i);
        report[key] = e;
    }
    int dropped = 0;
    const std::string text = reportText(report, kReportLimit, &dropped);
    EXPECT_LE(text.size(), kReportLimit);
    EXPECT_GT(dropped, 0);
    Json::Value back;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &back, nullptr));
    EXPECT_EQ(static_cast<int>(back.size()) + dropped, 600);
    EXPECT_TRUE(back.isMember("000000"));
    EXPECT_FALSE(back.isMember("000599"));
}

}  // namespace
}  // namespace norvela::proxyengine
