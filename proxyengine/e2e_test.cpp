// End to end: the real Kestrune program, started as the client starts it, driven over
// loopback by a minimal client, with a real child program named in -app.
#include "proxyengine/plumbing/kernel_plumbing.h"
#include "proxyengine/udp_endpoint.h"

#include "app/message_bus.h"
#include "engine/engine_channel.h"
#include "engine/engine_window.h"

#include <QCoreApplication>
#include <QThread>

#include "proxyengine/test_json.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace norvela::proxyengine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::parse;

using test::command;

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
    return pid;
}

// Waits for a child to end; true when it did within the time.
bool reaped(pid_t& pid, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (pid > 0) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || r < 0) {
            pid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void killAndReap(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Members of a report, keyed by pid.
std::map<int, Json::Value> byPid(const Json::Value& report) {
    std::map<int, Json::Value> out;
    if (!report.isObject()) return out;
    for (const auto& name : report.getMemberNames()) out[report[name]["Pid"].asInt()] = report[name];
    return out;
}

class EngineEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrune-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = fs::canonical(pattern);
        // The engine keeps its log and pid file in the user's runtime folder, here one of the test's own.
        const fs::path runtime = folder / "run";
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        stateBase = runtime / "kestrune" / ("kestrune-" + plumbing::instanceNamesFor(getuid(), folder.string()).tag);
        // A copy of its own, under another name: safe from anything that ends engines by name.
        engineFile = folder / "standin-e2e";
        fs::copy_file(KESTRUNE_PATH, engineFile);
        childName = "nvgame" + std::to_string(getpid()) + ".exe";
        childFile = folder / childName;
        fs::copy_file("/bin/sleep", childFile);
        ASSERT_TRUE(notice.bindLoopback(0));
        UdpEndpoint probe;  // a free port for the engine, released just before it starts
        ASSERT_TRUE(probe.bindLoopback(0));
        enginePort = probe.localPort();
    }

    void TearDown() override {
        killAndReap(child);
        killAndReap(engine);
        // A killed engine leaves its routing behind; "stop" is how the client clears it.
        pid_t stop = spawn({engineFile.string(), "stop"});
        reaped(stop, 10000ms);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    void launchEngine(const std::string& statistics, std::uint16_t noticePort) {
        engine = spawn({engineFile.string(), "-app", childName + " test.exe", "-statistics=" + statistics,
                        "-changeip=false", "-name", "e2e", "-passwd", "pw-not-in-log", "-appnumb", "2",
                        "-getnotice=" + std::to_string(enginePort), "-notice=" + std::to_string(noticePort),
                        "-active=false", "-QuestioningMode=true", "-idle=60",
                        // Its lines lead nowhere: the contract as the stand-in speaks it, which
                        // reports the line each program would use.
                        "-route=false"});
    }

    void startEngine(const std::string& statistics) {
        launchEngine(statistics, notice.localPort());
        ASSERT_GT(engine, 0);
        auto d = notice.receive(10000);
        ASSERT_TRUE(d) << "no state from the engine";
        ASSERT_EQ(parse(d->data)["state"].asInt(), 2);
    }

    Json::Value query() {
        client.sendTo(enginePort, "{\"code\":5}");
        auto d = client.receive(3000, 20480);
        return d ? parse(d->data) : Json::Value();
    }

    // Queries every 100 ms until the report satisfies want (at most 10 s).
    std::map<int, Json::Value> queryUntil(const std::function<bool(const std::map<int, Json::Value>&)>& want) {
        std::map<int, Json::Value> r;
        for (int i = 0; i < 100; ++i) {
            r = byPid(query());
            if (want(r)) return r;
            std::this_thread::sleep_for(100ms);
        }
        return r;
    }

    void sendLines() {
        const std::string batch =
            "[{\"ip\":\"127.0.10.1\",\"port\":\"1080\",\"city\":\"Shanghai\",\"isp\":\"Telecom\"},"
            "{\"ip\":\"127.0.10.2\",\"port\":\"2080\",\"city\":\"Beijing\",\"isp\":\"Unicom\"}]";
        client.sendTo(enginePort, command(6, batch));
    }

    fs::path stateFile(const std::string& suffix) const { return stateBase.string() + suffix; }

    fs::path folder, engineFile, childFile, stateBase;
    std::string childName;
    UdpEndpoint notice;  // the client's port
    UdpEndpoint client;  // the client's query socket
    std::uint16_t enginePort = 0;
    pid_t engine = -1;
    pid_t child = -1;
};

TEST_F(EngineEndToEnd, ChildIsAddedChangedAndGone) {
    startEngine(" test.exe");
    sendLines();
    child = spawn({childFile.string(), "60"});
    ASSERT_GT(child, 0);
    const int pid = child;

    auto r = queryUntil([&](const auto& m) { return m.contains(pid); });
    ASSERT_TRUE(r.contains(pid)) << "the child never showed";
    EXPECT_EQ(r[pid]["Name"].asString(), childName);
    const std::string firstIp = r[pid]["Ip"].asString();
    EXPECT_TRUE(firstIp == "127.0.10.1:1080" || firstIp == "127.0.10.2:2080") << firstIp;

    // Its line is taken back: it moves to the other one.
    std::string removal = command(8, firstIp.substr(0, firstIp.find(':')));
    removal.resize(removal.rfind('}') + 1);
    client.sendTo(enginePort, removal);
    r = queryUntil([&](const auto& m) { return m.contains(pid) && m.at(pid)["Ip"].asString() != firstIp; });
    ASSERT_TRUE(r.contains(pid));
    EXPECT_NE(r[pid]["Ip"].asString(), firstIp);
    EXPECT_FALSE(r[pid]["City"].asString().empty());

    killAndReap(child);
    r = queryUntil([&](const auto& m) { return !m.contains(pid); });
    EXPECT_FALSE(r.contains(pid));

    // The log is the user's alone and keeps the password out.
    std::ifstream logFile(stateFile(".log"));
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("state 2 sent"), std::string::npos);
    EXPECT_EQ(log.find("pw-not-in-log"), std::string::npos);
    EXPECT_EQ(fs::status(stateFile(".log")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder / "run" / "kestrune").permissions(), fs::perms::owner_all);
}

// Every local user can read /proc/<pid>/cmdline: the running engine no longer shows the password there.
TEST_F(EngineEndToEnd, PasswordIsGoneFromTheCommandLine) {
    startEngine(" test.exe");
    std::ifstream in("/proc/" + std::to_string(engine) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(cmdline.find("-getnotice="), std::string::npos);  // the rest is still there
    EXPECT_EQ(cmdline.find("pw-not-in-log"), std::string::npos);
}

TEST_F(EngineEndToEnd, CountedChildWaitsForTheClientsYes) {
    startEngine(childName + " test.exe");
    sendLines();
    child = spawn({childFile.string(), "60"});
    ASSERT_GT(child, 0);
    // The question arrives on the client's port with the count so far.
    std::optional<Datagram> question;
    for (int i = 0; i < 100 && !question; ++i) {
        auto d = notice.receive(200);
        if (d && parse(d->data)["state"].asInt() == 7) question = d;
        query();  // the engine also looks when it is queried
    }
    ASSERT_TRUE(question) << "no count question";
    EXPECT_EQ(parse(question->data)["msg"].asString(), "0");
    EXPECT_TRUE(byPid(query()).empty());
    notice.sendTo(question->fromPort, "true");
    const auto r = queryUntil([&](const auto& m) { return m.contains(child); });
    EXPECT_TRUE(r.contains(child));
}

TEST_F(EngineEndToEnd, SecondStartWithStopEndsTheEngine) {
    startEngine(" test.exe");
    ASSERT_TRUE(fs::exists(stateFile(".pid")));
    pid_t stopper = spawn({engineFile.string(), "stop"});
    ASSERT_GT(stopper, 0);
    EXPECT_TRUE(reaped(stopper, 10s));
    EXPECT_TRUE(reaped(engine, 10s)) << "the engine still runs";
    EXPECT_FALSE(fs::exists(stateFile(".pid")));
    killAndReap(stopper);
}

TEST_F(EngineEndToEnd, EndsWhenTheClientGoesAway) {
    startEngine(" test.exe");
    notice.close();  // the client's port is free again
    EXPECT_TRUE(reaped(engine, 15s)) << "the engine outlived its client";
}

// The client's own channel: the engine's news reach the window as message 2067.
class RecordingWindow : public EngineWindow {
public:
    void showSystemMessage(std::string_view, std::string_view) override {}
    void showTipMessage(std::string_view text) override { tips.emplace_back(text); }
    void showRechargePrompt() override {}
    void onEngineReady() override { ready = true; }
    void onProcessAdded(const ProcessEntry& e, bool) override { added.push_back(e); }
    void onProcessChanged(const ProcessEntry& e) override { changed.push_back(e); }
    void onProcessGone(const ProcessEntry& e) override { gone.push_back(e); }
    void onUsageCount(int, int) override {}

    bool ready = false;
    std::vector<std::string> tips;
    std::vector<ProcessEntry> added, changed, gone;
};

bool hasPid(const std::vector<ProcessEntry>& list, std::uint32_t pid) {
    return std::any_of(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
}

LineInfo committedLine(const char* ip, const char* port, const char* city) {
    LineInfo l;
    l.committed = true;
    l.ip = ip;
    l.port = port;
    l.city = city;
    l.isp = "telecom";
    return l;
}

class ClientChannelEndToEnd : public EngineEndToEnd {
protected:
    void SetUp() override {
        EngineEndToEnd::SetUp();
        if (HasFatalFailure()) return;
        lines = {committedLine("127.0.10.1", "1080", "Shanghai"), committedLine("127.0.10.2", "2080", "Beijing")};
        EngineChannelConfig config;
        config.clientPort = 0;
        config.enginePort = enginePort;
        config.committedLines = [this] { return lines; };
        config.terminalCheck = [this](int count) {
            {
                std::lock_guard lock(askedLock);
                asked.push_back(count);
            }
            TerminalCheck check;  // what the service says, in its reader's type
            check.allowed = serviceAllows;
            check.allNum = count;
            check.localNum = count;
            check.reply = serviceAllows ? R"({"ret":0,"code":1})" : R"({"ret":0,"code":0})";
            return check;
        };
        config.runMode = [] { return 1; };
        channel = std::make_unique<EngineChannel>(config);
        channel->setWindow(&window);
        MessageBus::instance().setHandler([this](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
            if (message == kEngineEventMessage) {
                kinds.push_back(static_cast<EngineEventKind>(lParam));
                channel->dispatch(wParam, lParam);
            }
            return std::intptr_t{0};
        });
        channel->start();
        ASSERT_NE(channel->clientPort(), 0);
    }

    void TearDown() override {
        if (channel) channel->shutdown();
        QCoreApplication::processEvents();  // frees what was still posted
        MessageBus::instance().clearHandler();
        EngineEndToEnd::TearDown();
    }

    // Runs the window's loop, querying as the window's timer would, until done (at most 20 s).
    bool pumpUntil(const std::function<bool()>& done, bool query, std::chrono::milliseconds within = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        auto nextQuery = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            if (done()) return true;
            if (query && std::chrono::steady_clock::now() >= nextQuery) {
                channel->queryProcesses();
                nextQuery = std::chrono::steady_clock::now() + 300ms;
            }
            QThread::msleep(10);
        }
        return false;
    }

    std::vector<LineInfo> lines;
    std::atomic<bool> serviceAllows{true};
    std::mutex askedLock;    // guards asked, written on the channel's receiver thread
    std::vector<int> asked;  // counts the service was asked about
    RecordingWindow window;
    std::vector<EngineEventKind> kinds;
    std::unique_ptr<EngineChannel> channel;
};

TEST_F(ClientChannelEndToEnd, ChildIsAddedChangedAndGoneAsMessage2067) {
    launchEngine(" test.exe", channel->clientPort());
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(pumpUntil([&] { return window.ready; }, false)) << "no state 2";
    EXPECT_TRUE(channel->isReady());

    child = spawn({childFile.string(), "60"});
    ASSERT_GT(child, 0);
    const auto pid = static_cast<std::uint32_t>(child);
    ASSERT_TRUE(pumpUntil([&] { return hasPid(window.added, pid); }, true)) << "never added";
    const ProcessEntry first = *std::find_if(window.added.begin(), window.added.end(),
                                             [&](const ProcessEntry& e) { return e.pid == pid; });
    EXPECT_EQ(first.name, childName);
    EXPECT_TRUE(first.ip == "127.0.10.1" || first.ip == "127.0.10.2") << first.ip;
    EXPECT_EQ(first.city, first.ip == "127.0.10.1" ? "Shanghai" : "Beijing");
    EXPECT_EQ(first.carrier, "telecom");

    // The client takes the child's line back; the engine moves it to the other line.
    channel->removeLines({first.ip == "127.0.10.1" ? lines[0] : lines[1]});
    ASSERT_TRUE(pumpUntil([&] { return hasPid(window.changed, pid); }, true)) << "never changed";
    EXPECT_NE(window.changed.back().ip, first.ip);

    killAndReap(child);
    ASSERT_TRUE(pumpUntil([&] { return hasPid(window.gone, pid); }, true)) << "never gone";

    for (auto kind : {EngineEventKind::StateMessage, EngineEventKind::ProcessAdded, EngineEventKind::ProcessChanged,
                      EngineEventKind::ProcessGone}) {
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << static_cast<int>(kind);
    }
    EXPECT_TRUE(window.tips.empty());
}

TEST_F(ClientChannelEndToEnd, CountedChildNeedsTheServicesYes) {
    for (const bool allow : {true, false}) {
        SCOPED_TRACE(allow ? "allowed" : "refused");
        serviceAllows = allow;
        launchEngine(childName + " test.exe", channel->clientPort());
        ASSERT_GT(engine, 0);
        ASSERT_TRUE(pumpUntil([&] { return window.ready; }, false)) << "no state 2";
        child = spawn({childFile.string(), "60"});
        ASSERT_GT(child, 0);
        const auto pid = static_cast<std::uint32_t>(child);
        auto refusedTip = [&] {
            return std::find(window.tips.begin(), window.tips.end(), "你使用的进程数量超过了购买的个数！") !=
                   window.tips.end();
        };
        if (allow) {
            ASSERT_TRUE(pumpUntil([&] { return hasPid(window.added, pid); }, true)) << "never added";
        } else {
            ASSERT_TRUE(pumpUntil(refusedTip, true)) << "no limit message";
            pumpUntil([] { return false; }, true, 2s);  // a few more queries: it must stay out
            EXPECT_FALSE(hasPid(window.added, pid));
        }
        {
            std::lock_guard lock(askedLock);
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(asked.front(), 1);  // the engine counted none so far: "0" asks about 1
            asked.clear();
        }

        // Next round: a fresh engine, child and window state.
        killAndReap(child);
        killAndReap(engine);
        channel->reset();
        window = RecordingWindow();
    }
}

}  // namespace
}  // namespace norvela::proxyengine

int main(int argc, char** argv) {
    // The message bus delivers on the thread of this application's loop.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
