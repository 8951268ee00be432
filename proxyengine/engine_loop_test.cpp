// The engine's loop in this process, driven over real loopback sockets by a fake client,
// with a fixed process list.
#include "proxyengine/engine_loop.h"

#include "proxyengine/test_json.h"

#include "engine/foreign_uid_sender.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace norvela::proxyengine {
namespace {

using namespace std::chrono_literals;

class FakeProcesses : public ProcessSource {
public:
    std::vector<ProcessInfo> snapshot() override {
        ++snapshots;
        std::lock_guard lock(m_listLock);
        return m_list;
    }
    std::vector<int> pids() override {
        ++pidLists;
        std::lock_guard lock(m_listLock);
        std::vector<int> out;
        for (const auto& p : m_list) out.push_back(p.pid);
        return out;
    }
    std::atomic<int> snapshots{0};
    std::atomic<int> pidLists{0};
    void set(std::vector<ProcessInfo> list) {
        std::lock_guard lock(m_listLock);
        m_list = std::move(list);
    }

private:
    std::mutex m_listLock;
    std::vector<ProcessInfo> m_list;
};

ProcessInfo proc(int pid, const std::string& exe) {
    ProcessInfo p;
    p.pid = pid;
    p.ppid = 1;
    p.startTicks = static_cast<std::uint64_t>(pid);
    p.exeName = exe;
    p.comm = exe;
    return p;
}

using test::parse;

using test::command;

std::string lineBatch(std::initializer_list<std::array<const char*, 4>> lines) {
    Json::Value arr(Json::arrayValue);
    for (const auto& l : lines) {
        Json::Value o(Json::objectValue);
        o["ip"] = l[0];
        o["port"] = l[1];
        o["city"] = l[2];
        o["isp"] = l[3];
        arr.append(o);
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    return Json::writeString(builder, arr);
}

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(notice.bindLoopback(0)); }

    static EngineTiming quickTiming() {
        EngineTiming timing;
        timing.noLineGraceMs = 100;
        timing.noLineRepeatMs = 60000;
        timing.clientQuietMs = 100;
        timing.clientCheckMs = 50;
        timing.rescanMs = 100;
        return timing;
    }

    void start(EngineArgs args = {}, EngineTiming timing = quickTiming()) {
        args.listenPort = 0;
        args.noticePort = notice.localPort();
        if (args.appNames.empty()) args.appNames = {"game.exe", "test.exe"};
        if (args.statisticsNames.empty()) args.statisticsNames = {"test.exe"};
        engine = std::make_unique<EngineLoop>(args, processes, log, timing, [this](std::uint16_t) {
            ++portChecks;
            return std::optional<bool>(clientPortOpen.load());
        });
        ASSERT_TRUE(engine->open());
        if (routing) engine->setRouting(routing.get());
        port = engine->listenPort();
        runner = std::thread([this] {
            exitCode = engine->run();
            ended.set_value();
        });
    }

    // Whether run() returned within a generous bound.
    bool endsSoon() { return endedFuture.wait_for(10s) == std::future_status::ready; }

    void TearDown() override {
        if (engine) engine->requestStop();
        if (runner.joinable()) runner.join();
    }

    // The next state object on the client's port.
    Json::Value nextState(int timeoutMs = 3000) {
        auto d = notice.receive(timeoutMs);
        return d ? parse(d->data) : Json::Value();
    }

    // Waits for one state, skipping others (a state 5 may come early on a busy machine).
    std::optional<Datagram> awaitState(int state, int timeoutMs = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            auto d = notice.receive(50);
            if (d && parse(d->data)["state"].asInt() == state) return d;
        }
        return std::nullopt;
    }

    // Every state that comes within the time, as "4:lines" (state and cause) or "5".
    std::vector<std::string> statesWithin(int timeoutMs) {
        std::vector<std::string> seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            auto d = notice.receive(20);
            if (!d) continue;
            const Json::Value v = parse(d->data);
            seen.push_back(std::to_string(v["state"].asInt()) + (v.isMember("cause") ? ":" + v["cause"].asString() : ""));
        }
        return seen;
    }

    Json::Value query(UdpEndpoint& from) {
        from.sendTo(port, "{\"code\":5}");
        auto d = from.receive(3000, 20480);
        return d ? parse(d->data) : Json::Value();
    }
    Json::Value query() { return query(client); }

    void send(int code, const std::string& codestr) { client.sendTo(port, command(code, codestr)); }

    EngineLog log{"", false};
    FakeProcesses processes;
    UdpEndpoint notice;  // the client's port 10570
    UdpEndpoint client;  // the client's query socket
    std::atomic<bool> clientPortOpen{true};
    std::atomic<int> portChecks{0};
    std::unique_ptr<Routing> routing;  // none: the contract alone
    std::promise<void> ended;
    std::future<void> endedFuture = ended.get_future();
    std::unique_ptr<EngineLoop> engine;
    std::thread runner;
    std::uint16_t port = 0;
    int exitCode = -1;
};

TEST_F(EngineFixture, ReadyThenAsksForLinesWhileItHasNone) {
    start();
    EXPECT_EQ(nextState()["state"].asInt(), 2);
    EXPECT_EQ(nextState()["state"].asInt(), 5);
    EXPECT_TRUE(query().empty());  // no line: nothing routed
}

TEST_F(EngineFixture, LinesGiveRoutedProcessesAndRemovalsMoveThem) {
    processes.set({proc(100, "game.exe"), proc(101, "bash")});
    start();
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    send(6, lineBatch({{"1.1.1.1", "1080", "Shanghai", "Telecom"}, {"2.2.2.2", "2080", "Beijing", "Unicom"}}));
    Json::Value r = query();
    ASSERT_EQ(r.size(), 1u);
    Json::Value e = r[r.getMemberNames()[0]];
    EXPECT_EQ(e["Pid"].asInt(), 100);
    EXPECT_EQ(e["Ip"].asString(), "1.1.1.1:1080");
    EXPECT_EQ(e["City"].asString(), "Shanghai");

    // Code 8 arrives cut after its last brace.
    std::string removal = command(8, "1.1.1.1");
    removal.resize(removal.rfind('}') + 1);
    client.sendTo(port, removal);
    r = query();
    EXPECT_EQ(r[r.getMemberNames()[0]]["Ip"].asString(), "2.2.2.2:2080");

    send(2, "bash");
    EXPECT_EQ(query().size(), 2u);
    send(3, "game.exe");
    r = query();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[r.getMemberNames()[0]]["Name"].asString(), "bash");

    // The last line goes: the engine asks for lines again.
    notice.drain();
    send(8, "2.2.2.2");
    EXPECT_TRUE(awaitState(5));
    EXPECT_TRUE(query().empty());
}

TEST_F(EngineFixture, CountedProcessShowsOnlyAfterTheClientAllowsIt) {
    processes.set({proc(100, "test.exe")});
    start();
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    send(6, lineBatch({{"1.1.1.1", "1080", "c", "i"}}));
    EXPECT_TRUE(query().empty());  // its question is out
    auto d = awaitState(7);
    ASSERT_TRUE(d);
    Json::Value q = parse(d->data);
    EXPECT_EQ(q["state"].asInt(), 7);
    EXPECT_EQ(q["msg"].asString(), "0");
    notice.sendTo(d->fromPort, "true");
    Json::Value r;
    for (int i = 0; i < 100 && r.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        r = query();
    }
    ASSERT_EQ(r.size(), 1u);

    // A second one is asked with the count of one and refused.
    processes.set({proc(100, "test.exe"), proc(200, "test.exe")});
    d = awaitState(7);
    ASSERT_TRUE(d);
    EXPECT_EQ(parse(d->data)["msg"].asString(), "1");
    notice.sendTo(d->fromPort, "false");
    std::this_thread::sleep_for(200ms);
    r = query();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[r.getMemberNames()[0]]["Pid"].asInt(), 100);
    EXPECT_FALSE(awaitState(7, 300));  // never asked again
}

TEST_F(EngineFixture, OnlyTheClientIsHeard) {
    processes.set({proc(100, "game.exe")});
    start();
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    UdpEndpoint stranger;
    ASSERT_TRUE(stranger.bindLoopback(0));
    // Garbage first does not make its sender the client.
    stranger.sendTo(port, "hello");
    send(6, lineBatch({{"1.1.1.1", "1080", "c", "i"}}));
    EXPECT_EQ(query().size(), 1u);
    stranger.sendTo(port, command(8, "1.1.1.1"));
    stranger.sendTo(port, "{\"code\":5}");
    EXPECT_FALSE(stranger.receive(300));
    EXPECT_EQ(query().size(), 1u);  // the stranger's removal was not taken
}

// Another local user's program that speaks first does not become the client, and gets no report.
TEST_F(EngineFixture, AnotherUsersSocketIsNeverTheClient) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another uid";
    processes.set({proc(100, "game.exe")});
    start();
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    norvela::test::ForeignUidSender stranger(64300);
    ASSERT_TRUE(stranger.ready());
    ASSERT_TRUE(stranger.send(command(6, lineBatch({{"9.9.9.9", "1080", "c", "i"}})), port));
    ASSERT_TRUE(stranger.send("{\"code\":5}", port));
    // The client, speaking second, is still heard; the stranger's line never arrived.
    send(6, lineBatch({{"1.1.1.1", "1080", "c", "i"}}));
    const Json::Value r = query();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[r.getMemberNames()[0]]["Ip"].asString(), "1.1.1.1:1080");
    ASSERT_TRUE(stranger.send("{\"code\":5}", port));
    EXPECT_FALSE(stranger.finish()) << "the engine answered another user's program";
}

TEST_F(EngineFixture, DamagedDatagramsChangeNothing) {
    processes.set({proc(100, "game.exe")});
    start();
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    send(6, lineBatch({{"1.1.1.1", "1080", "c", "i"}}));
    ASSERT_EQ(query().size(), 1u);
    const std::string damaged[] = {
        "", "{", "[1,2]", "\"code\"", "{\"code\":\"5\"}", "{\"codestr\":\"x\"}", "{\"code\":99}",
        command(6, "not json"), command(6, "{\"ip\":\"9.9.9.9\"}"), command(8, ""), command(2, ""),
        std::string(60000, '{'), command(6, lineBatch({{"", "1", "", ""}})),
        "{\"code\":6,\"codestr\":[1]}", std::string("\xff\xfe\0\x01", 4),
    };
    for (const auto& text : damaged) client.sendTo(port, text);
    const Json::Value r = query();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[r.getMemberNames()[0]]["Ip"].asString(), "1.1.1.1:1080");
}

TEST_F(EngineFixture, EndsWhenTheClientsPortCloses) {
    start();
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    clientPortOpen = false;
    runner.join();
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(engine->stopReason().find("closed"), std::string::npos);
}

TEST_F(EngineFixture, EndsWhenTheClientFallsSilent) {
    EngineArgs args;
    args.idleSeconds = 1;
    start(args);
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    runner.join();
    EXPECT_NE(engine->stopReason().find("no word"), std::string::npos);
}

// A routing that starts, routes nothing and remembers what it was told.
class RecordingRouting : public Routing {
public:
    std::string start() override { return {}; }
    void stop() override {}
    void setRoutedNames(const NameList&, const NameList&) override {}
    void linesChanged(const std::vector<PoolLine>&) override {}
    void countGranted() override { ++grants; }
    void setOnProgramStart(std::function<void()> onStart) override { programStarted = std::move(onStart); }
    void setOnRightsShort(std::function<void()> onShort) override { rightsShort = std::move(onShort); }
    bool hearsProgramStarts() const override { return hears; }
    bool carries(const ProcessInfo& p) const override { return carried.load() == p.pid; }
    std::atomic<int> grants{0};
    std::atomic<int> carried{0};  // the one pid whose traffic goes through its line
    bool hears = false;
    std::function<void()> programStarted;
    std::function<void()> rightsShort;
};

// Timers far away, so only a wake-up can explain a prompt reaction.
EngineTiming farTiming() {
    EngineTiming timing;
    timing.noLineGraceMs = 600000;
    timing.noLineRepeatMs = 600000;
    timing.clientQuietMs = 600000;
    timing.clientCheckMs = 600000;
    timing.rescanMs = 600000;
    timing.allDownGraceMs = 600000;
    return timing;
}

TEST_F(EngineFixture, StopEndsALoopWithNothingDue) {
    EngineArgs args;
    args.idleSeconds = 0;
    start(args, farTiming());
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    engine->requestStop();
    EXPECT_TRUE(endsSoon());
    EXPECT_EQ(engine->stopReason(), "asked to stop");
}

TEST_F(EngineFixture, EveryLineDownWakesTheLoopAndAGrantReachesTheRouting) {
    auto recording = std::make_unique<RecordingRouting>();
    RecordingRouting& seen = *recording;
    routing = std::move(recording);
    processes.set({proc(100, "test.exe")});
    EngineArgs args;
    args.idleSeconds = 0;
    start(args, farTiming());
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    send(6, lineBatch({{"1.1.1.1", "1080", "c", "i"}, {"2.2.2.2", "2080", "c", "i"}}));
    // The batch makes the engine look for counted processes at once, not at its next rescan.
    auto question = awaitState(7);
    ASSERT_TRUE(question);
    notice.sendTo(question->fromPort, "true");
    for (int i = 0; i < 200 && seen.grants.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(seen.grants.load(), 1);

    // The relay's verdicts come on its own thread while the loop sleeps: once every line
    // failed the engine asks for more (state 5) at once, before any state 4.
    engine->pool().markDown("1.1.1.1:1080");
    EXPECT_FALSE(awaitState(5, 300));
    engine->pool().markDown("2.2.2.2:2080");
    EXPECT_TRUE(awaitState(5, 1000));
}

// Timers far away but the grace after every line failed, which a test waits out.
EngineTiming graceTiming() {
    EngineTiming timing = farTiming();
    timing.allDownGraceMs = 400;
    return timing;
}

TEST_F(EngineFixture, EveryLineFailedAsksForMoreAndTheNextLineThatAnswersAvertsState4) {
    routing = std::make_unique<RecordingRouting>();
    EngineArgs args;
    args.idleSeconds = 0;
    start(args, graceTiming());
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    LinePool& pool = engine->pool();
    send(6, lineBatch({{"1.1.1.1", "1080", "c", "i"}, {"2.2.2.2", "1080", "c", "i"}}));
    ASSERT_TRUE(statesWithin(200).empty());
    pool.markDown("1.1.1.1:1080");
    pool.markDown("2.2.2.2:1080");
    EXPECT_EQ(statesWithin(250), std::vector<std::string>{"5"});
    // The client's next batch comes within the grace; its lines are tried, the first fails
    // (asked again), the next answers: no state 4 at any point.
    send(6, lineBatch({{"3.3.3.3", "1080", "c", "i"}}));
    EXPECT_TRUE(statesWithin(600).empty()) << "a new line is being tried";
    pool.markDown("3.3.3.3:1080");
    EXPECT_EQ(statesWithin(200), std::vector<std::string>{"5"});
    send(6, lineBatch({{"4.4.4.4", "1080", "c", "i"}}));
    for (int i = 0; i < 300 && pool.size() < 4; ++i) std::this_thread::sleep_for(10ms);
    pool.markDown("4.4.4.4:1080");
    EXPECT_EQ(statesWithin(150), std::vector<std::string>{"5"});
    pool.recordHandshake("4.4.4.4:1080", 1ms);  // it answered after all
    EXPECT_TRUE(statesWithin(700).empty());
    EXPECT_EQ(pool.bestLine()->address(), "4.4.4.4:1080");
}

TEST_F(EngineFixture, EveryLineFailedAndNoneCameIsState4OnceUntilALineAnswers) {
    routing = std::make_unique<RecordingRouting>();
    EngineArgs args;
    args.idleSeconds = 0;
    start(args, graceTiming());
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    LinePool& pool = engine->pool();
    send(6, lineBatch({{"1.1.1.1", "1080", "c", "i"}}));
    ASSERT_TRUE(statesWithin(200).empty());
    pool.markDown("1.1.1.1:1080");
    // The client, at the end of its list, hands over a line the engine holds already.
    EXPECT_EQ(statesWithin(150), std::vector<std::string>{"5"});
    send(6, lineBatch({{"1.1.1.1", "1080", "c", "i"}}));
    EXPECT_EQ(statesWithin(800), std::vector<std::string>{"4:lines"});
    EXPECT_TRUE(statesWithin(300).empty()) << "said once";
    // A line that comes back clears it; failing again starts over with a question.
    pool.recordHandshake("1.1.1.1:1080", 1ms);
    EXPECT_TRUE(statesWithin(200).empty());
    pool.markDown("1.1.1.1:1080");
    EXPECT_EQ(statesWithin(800), (std::vector<std::string>{"5", "4:lines"}));
}

TEST_F(EngineFixture, NoLineForAKindOfTrafficIsState4WithThatCauseOnce) {
    routing = std::make_unique<RecordingRouting>();
    EngineArgs args;
    args.idleSeconds = 0;
    start(args, graceTiming());
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    LinePool& pool = engine->pool();
    send(6, lineBatch({{"1.1.1.1", "1080", "c", "i"}, {"2.2.2.2", "1080", "c", "i"}}));
    ASSERT_TRUE(statesWithin(200).empty());
    pool.markRefused("1.1.1.1:1080", Traffic::Udp);
    EXPECT_TRUE(statesWithin(200).empty()) << "the other line carries UDP";
    pool.markRefused("2.2.2.2:1080", Traffic::Udp);
    EXPECT_EQ(statesWithin(300), std::vector<std::string>{"4:udp"});
    pool.markRefused("1.1.1.1:1080", Traffic::Tcp);  // TCP still has a line
    EXPECT_TRUE(statesWithin(200).empty()) << "said once";
    pool.recordCarried("2.2.2.2:1080", Traffic::Udp);
    EXPECT_TRUE(statesWithin(100).empty());
    pool.markRefused("2.2.2.2:1080", Traffic::Udp);
    EXPECT_EQ(statesWithin(300), std::vector<std::string>{"4:udp"}) << "a line carried UDP in between";
}

TEST_F(EngineFixture, WithRoutingOnlyCarriedProcessesAreGivenALineAndNoneOnceEveryLineFailed) {
    auto recording = std::make_unique<RecordingRouting>();
    RecordingRouting& seen = *recording;
    routing = std::move(recording);
    processes.set({proc(100, "game.exe"), proc(101, "game.exe")});
    EngineTiming timing = quickTiming();
    timing.allDownGraceMs = 400;
    start({}, timing);
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    send(6, lineBatch({{"1.1.1.1", "1080", "c", "i"}}));
    auto lines = [&] {
        std::map<int, std::string> out;
        const Json::Value r = query();
        for (const auto& m : r.getMemberNames()) out[r[m]["Pid"].asInt()] = r[m].isMember("Ip") ? r[m]["Ip"].asString() : "-";
        return out;
    };
    // Not moved yet (or a failed move): listed, without a line.
    EXPECT_EQ(lines(), (std::map<int, std::string>{{100, "-"}, {101, "-"}}));
    seen.carried = 101;
    EXPECT_EQ(lines(), (std::map<int, std::string>{{100, "-"}, {101, "1.1.1.1:1080"}}));
    // Every line failed; more were asked for (state 5), none came (state 4): nothing goes
    // through a line, so no process is given one.
    engine->pool().markDown("1.1.1.1:1080");
    ASSERT_TRUE(awaitState(5));
    ASSERT_TRUE(awaitState(4));
    EXPECT_EQ(lines(), (std::map<int, std::string>{{100, "-"}, {101, "-"}}));
}

TEST_F(EngineFixture, ARoutingThatHearsStartsReplacesTheRescan) {
    auto recording = std::make_unique<RecordingRouting>();
    RecordingRouting& seen = *recording;
    seen.hears = true;
    routing = std::move(recording);
    processes.set({proc(100, "game.exe")});
    start();  // rescans every 100 ms, were they needed
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    send(6, lineBatch({{"1.1.1.1", "1080", "c", "i"}}));
    ASSERT_EQ(query().size(), 1u);
    const int pidLists = processes.pidLists.load();
    // A counted program starts; only the routing's word brings the question before a query.
    processes.set({proc(100, "game.exe"), proc(101, "test.exe")});
    EXPECT_FALSE(awaitState(7, 500));
    EXPECT_EQ(processes.pidLists.load(), pidLists);
    seen.programStarted();
    EXPECT_TRUE(awaitState(7));
}

TEST_F(EngineFixture, AProgramOutsideTheUsersTreeBringsState4RightsOnce) {
    auto recording = std::make_unique<RecordingRouting>();
    RecordingRouting& seen = *recording;
    routing = std::move(recording);
    start();
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    query();  // routing was set up before the engine answers
    ASSERT_TRUE(seen.rightsShort);
    seen.rightsShort();  // the routing's thread tells of it
    const auto short1 = awaitState(4);
    ASSERT_TRUE(short1);
    EXPECT_EQ(parse(short1->data)["cause"].asString(), "rights");
    EXPECT_FALSE(awaitState(4, 300));
}

TEST_F(EngineFixture, ClientPortIsLookedAtOnlyOnceTheClientFallsSilent) {
    EngineTiming timing = quickTiming();
    timing.clientQuietMs = 3000;
    start({}, timing);
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    clientPortOpen = false;
    // A client that speaks is alive whatever its port looks like.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(query().isObject());
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(portChecks.load(), 0);
    // Silent, and its port closed: the engine ends after two looks.
    EXPECT_TRUE(endsSoon());
    EXPECT_NE(engine->stopReason().find("closed"), std::string::npos);
    EXPECT_EQ(portChecks.load(), 2);
}

TEST_F(EngineFixture, NoNewProcessNoFullScan) {
    processes.set({proc(100, "game.exe"), proc(101, "bash")});
    start();
    ASSERT_EQ(nextState()["state"].asInt(), 2);
    send(6, lineBatch({{"1.1.1.1", "1080", "c", "i"}}));
    ASSERT_EQ(query().size(), 1u);
    const int pidListsBefore = processes.pidLists.load();
    const int snapshotsBefore = processes.snapshots.load();
    for (int i = 0; i < 500 && processes.pidLists.load() < pidListsBefore + 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(processes.pidLists.load(), pidListsBefore + 3);
    EXPECT_EQ(processes.snapshots.load(), snapshotsBefore);
    // A new process is looked at in full (and, being counted, asked about).
    processes.set({proc(100, "game.exe"), proc(101, "bash"), proc(102, "test.exe")});
    EXPECT_TRUE(awaitState(7));
    EXPECT_GT(processes.snapshots.load(), snapshotsBefore);
}

TEST(EngineLoop, LoopWaitsUntilTheEarliestDueTime) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now{std::chrono::seconds(100)};
    const struct {
        std::optional<Clock::time_point> due;
        int wait;
    } cases[] = {
        {std::nullopt, -1},                     // nothing due: sleep until a datagram
        {now - 5ms, 0},                         // late
        {now, 0},
        {now + 1500us, 2},                      // never wake just short of it
        {now + 4s, 4000},
        {now + std::chrono::hours(1000), 24 * 3600 * 1000},  // capped
    };
    for (const auto& c : cases) EXPECT_EQ(millisecondsUntil(c.due, now), c.wait);
}

TEST(EngineLoop, TakenPortIsReported) {
    UdpEndpoint holder;
    ASSERT_TRUE(holder.bindLoopback(0));
    EngineArgs args;
    args.listenPort = holder.localPort();
    FakeProcesses processes;
    EngineLog log("", false);
    EngineLoop engine(args, processes, log);
    EXPECT_FALSE(engine.open());
}

}  // namespace
}  // namespace norvela::proxyengine
