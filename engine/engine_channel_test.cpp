/*
 * Plays the proxy engine on a real loopback socket and checks what the channel sends, drops,
 * merges and reports. Most tests use a fixture whose callbacks read its own fields, so a test sets
 * lines, running pids and service verdicts before it acts. Events from the channel's threads land
 * in a locked log; the test takes them out and passes some to the channel's handlers itself, as
 * the window's thread would, and a recording window notes the resulting calls. Sending needs two
 * steps first: start the channel, then deliver state 2. Tests of merging, killing and state
 * reactions call the channel directly and leave it unstarted.
 */
#include "engine/engine_channel.h"

#include "app/client_state.h"
#include "app/debug_log.h"
#include "app/message_bus.h"
#include "engine/engine_protocol.h"
#include "engine/engine_window.h"
#include "engine/foreign_uid_sender.h"
#include "engine/json_util.h"
#include "engine/test_support.h"
#include "platform/platform.h"
#include "platform/process_list.h"
#include "platform/process_runner.h"
#include "platform/udp_socket.h"
#include "service/test_support/stall_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

namespace norvela {
namespace {

using namespace std::chrono_literals;

// The engine's end of the loopback link, on a free port.
class FakeEngine {
public:
    // Port 0 lets the system pick a free port, which the fixture then puts into the channel's
    // configuration. The 50 ms receive time-out turns receive() into a short poll, so the loops
    // below can look at their deadlines between attempts.
    FakeEngine() {
        m_socket.bindLoopback(0);
        m_socket.setReceiveTimeout(50);
    }
    std::uint16_t port() const { return m_socket.localPort(); }

    // Everything that arrives: at least `expected` datagrams (waiting up to 10 s for them),
    // then whatever follows until nothing came for `quiet`.
    std::vector<std::string> drain(std::size_t expected = 0, std::chrono::milliseconds quiet = 300ms) {
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto last = std::chrono::steady_clock::now();
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            // Reaching the count is not enough to stop: the quiet time must pass as well, so
            // surplus datagrams are collected and an exact size check can notice them. With
            // expected 2 and arrivals at 0 and 400 ms, the call returns near 700 ms.
            if (out.size() >= expected && now - last >= quiet) break;
            // The limit covers the whole call. A datagram that never comes gives a short result
            // for the caller's assertion instead of a hanging test.
            if (now >= deadline) break;
            if (auto d = receive()) {
                out.push_back(d->first);
                last = std::chrono::steady_clock::now();
            }
        }
        return out;
    }
    // The next datagram, waiting up to 10 s.
    std::optional<std::pair<std::string, platform::UdpAddress>> receiveWithin10s() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto d = receive()) return d;
        }
        return std::nullopt;
    }
    std::optional<std::pair<std::string, platform::UdpAddress>> receive() {
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is never cut
        // short here. An empty datagram comes back as an empty string, which differs from nullopt
        // for a failed or timed-out receive.
        std::string buf(65536, '\0');
        platform::UdpAddress from;
        const int n = m_socket.receiveFrom(buf.data(), buf.size(), &from);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return std::make_pair(buf, from);
    }
    void sendTo(const std::string& text, std::uint16_t port) {
        m_socket.sendTo(text.data(), text.size(), platform::UdpAddress::loopback(port));
    }
    // Answers the address a datagram came from. Process queries leave from a socket other than the
    // one bound to the client port, so their replies must go back to the sender's address.
    void sendTo(const std::string& text, const platform::UdpAddress& to) { m_socket.sendTo(text.data(), text.size(), to); }

private:
    platform::UdpSocket m_socket;
};

// Events the channel would post to the window, collected across threads.
class EventLog {
public:
    // Runs on whichever thread the channel emits from: the receiver, sender or permission thread,
    // or the test itself when it calls mergeReply or reset directly.
    void push(EngineEvent e) {
        std::lock_guard guard(m_lock);
        m_events.push_back(std::move(e));
        m_changed.notify_all();
    }
    // Waits until `n` events arrived; returns them all.
    std::vector<EngineEvent> waitFor(std::size_t n, std::chrono::milliseconds limit = 10000ms) {
        // Hands over the whole store and leaves it empty, so the next call counts from zero again.
        // After the time-out it returns what there is, which may be fewer than `n`; it may also
        // return more when events come close together. Callers therefore check the size.
        std::unique_lock guard(m_lock);
        m_changed.wait_for(guard, limit, [&] { return m_events.size() >= n; });
        return std::move(m_events);
    }
    // Looks without taking anything out, for tests that expect no event.
    std::size_t size() {
        std::lock_guard guard(m_lock);
        return m_events.size();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<EngineEvent> m_events;
};

// Flattens each window callback into one prefixed string, so a test compares both content and
// order with a single vector. It has no lock and relies on the handlers being called on the test's
// own thread.
class RecordingWindow : public EngineWindow {
public:
    void showSystemMessage(std::string_view text, std::string_view caption) override {
        calls.push_back("system:" + std::string(text) + "|" + std::string(caption));
    }
    void showTipMessage(std::string_view text) override { calls.push_back("tip:" + std::string(text)); }
    void showRechargePrompt() override { calls.push_back("recharge"); }
    void onEngineReady() override { calls.push_back("ready"); }
    void onProcessAdded(const ProcessEntry& e, bool child) override {
        // The prefix keeps the child flag visible: a top-level process gives "added:game.exe", a
        // child gives "child:game.exe".
        calls.push_back(std::string(child ? "child:" : "added:") + e.name);
    }
    void onProcessChanged(const ProcessEntry& e) override { calls.push_back("changed:" + e.ip); }
    void onProcessGone(const ProcessEntry& e) override { calls.push_back("gone:" + e.name); }
    void onUsageCount(int used, int local) override {
        calls.push_back("usage:" + std::to_string(used) + "/" + std::to_string(local));
    }
    std::vector<std::string> calls;
};

// Builds `n` committed lines with distinct addresses, so a test can recognise each line by its
// address in what the engine received.
std::vector<LineInfo> makeLines(int n) {
    std::vector<LineInfo> lines;
    for (int i = 0; i < n; ++i) {
        LineInfo l;
        l.committed = l.pending = true;
        l.id = i;
        l.ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        l.port = "1080";
        l.city = "c";
        l.isp = "i";
        lines.push_back(l);
    }
    return lines;
}

// The line addresses of the code-6 batches among the datagrams, batch by batch.
std::vector<std::vector<std::string>> batchesOf(const std::vector<std::string>& datagrams) {
    std::vector<std::vector<std::string>> out;
    for (const auto& d : datagrams) {
        // A batch is JSON inside JSON: the outer object carries the code and `codestr`, whose text
        // is itself an array of lines. Hence the second parse below. Datagrams with another code
        // are skipped, so callers may pass in everything they drained.
        const auto outer = json::parse(d);
        if (!outer || (*outer)["code"].asInt() != 6) continue;
        const auto inner = json::parse((*outer)["codestr"].asString());
        std::vector<std::string> ips;
        for (const auto& item : *inner) ips.push_back(item["ip"].asString());
        out.push_back(ips);
    }
    return out;
}

// Builds the message as the handler would get it, with text and parsed value in agreement, so a
// state can be delivered without a socket or a running receiver.
EngineMessage stateMessage(int state) {
    EngineMessage m;
    m.text = "{\"state\":" + std::to_string(state) + "}";
    m.value = *json::parse(m.text);
    return m;
}

// The channel is built but not started, so each test can prepare its fields first or do without
// threads. The callbacks capture `this` and may run on channel threads, which is why the shared
// containers are read and written under `lock`.
class ChannelTest : public ::testing::Test {
protected:
    ChannelTest() {
        EngineChannelConfig config;
        // The channel binds a free port; tests ask clientPort() for the number after start().
        config.clientPort = 0;
        config.enginePort = engine.port();
        // Short, because each process query holds the sender for up to this long, and shutdown may
        // have to wait for it.
        config.replyTimeoutMs = 100;
        config.committedLines = [this] {
            std::lock_guard guard(lock);
            return lines;
        };
        config.runningPids = [this] {
            // Counts each reading of the process list, which lets a test prove that none took
            // place.
            ++pidLookups;
            std::lock_guard guard(lock);
            return running;
        };
        config.runMode = [this] { return runMode.load(); };
        config.terminalCheck = [this](int count) {
            std::lock_guard guard(lock);
            // Keeps the count the channel asked about, so tests can check both whether the service
            // was consulted and with which number.
            checks.push_back(count);
            return checkResult;
        };
        // Events go to the log instead of the message bus. Nothing reaches the window until a test
        // calls handleEvent itself.
        config.eventSink = [this](EngineEvent e) { events.push(std::move(e)); };
        channel = std::make_unique<EngineChannel>(std::move(config));
        channel->setWindow(&window);
    }
    // Ends the threads while the fields used by the callbacks still exist. It also runs in tests
    // that never called start(), so shutdown() has to cope with an unstarted channel.
    ~ChannelTest() override { channel->shutdown(); }

    void setLines(std::vector<LineInfo> l) {
        std::lock_guard guard(lock);
        lines = std::move(l);
    }

    std::atomic<int> pidLookups{0};
    FakeEngine engine;
    EventLog events;
    RecordingWindow window;
    std::mutex lock;
    std::vector<LineInfo> lines;
    std::set<std::uint32_t> running;
    std::atomic<int> runMode{1};
    std::vector<int> checks;
    TerminalCheck checkResult;
    // Declared last and therefore destroyed first, before the log, window and lock that its
    // callbacks and pointer refer to.
    std::unique_ptr<EngineChannel> channel;
};

TEST_F(ChannelTest, NothingLeavesBeforeStateTwoOrAfterAReset) {
    setLines(makeLines(3));
    channel->start();
    ASSERT_NE(channel->clientPort(), 0);
    channel->registerName("game.exe", true);
    channel->addExeName("game.exe");
    channel->queryProcesses();
    // True only says that there were lines to hand over; before state 2 nothing of it goes out, as
    // the next check shows.
    EXPECT_TRUE(channel->sendLines());
    EXPECT_TRUE(engine.drain().empty());
    EXPECT_EQ(channel->registeredNames(), (std::set<std::string>{"game.exe"})) << "the set is updated all the same";

    // The engine reports ready on the client port; the window's thread handles the event.
    engine.sendTo(R"({"state":2})", channel->clientPort());
    auto got = events.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].kind, EngineEventKind::StateMessage);
    channel->handleEvent(std::move(got[0]));
    EXPECT_TRUE(channel->isReady());
    EXPECT_EQ(window.calls, (std::vector<std::string>{"ready"}));
    // State 2 hands over the three lines by itself, and they fit in one batch. Had the batch from
    // the early sendLines() been kept until now, there would be two.
    EXPECT_EQ(batchesOf(engine.drain(1)).size(), 1u);

    channel->reset();
    EXPECT_FALSE(channel->isReady());
    channel->addExeName("late.exe");
    channel->sendLines();
    // Explicit line lists before ready are not even made; ready hands over the committed ones.
    channel->addLines(makeLines(40));
    channel->removeLines(makeLines(2));
    EXPECT_EQ(channel->lineListSize(), 0u);
    EXPECT_TRUE(engine.drain().empty());
}

// One row of the rotation test. `calls` lists the slice of the sending order expected from each
// successive call, and `batchSizes` has to hold for every one of these calls.
struct RotationCase {
    int lines;
    // Positions in the sending order handed over by three calls, batch sizes of one call.
    std::vector<std::pair<int, int>> calls;  // first position, count
    std::vector<std::size_t> batchSizes;
    bool shuffled;
};

class RotationTest : public ChannelTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(RotationTest, EachCallHandsOverTheNextLinesInBatchesOfEight) {
    const RotationCase& c = GetParam();
    const auto all = makeLines(c.lines);
    setLines(all);
    channel->start();
    // Becoming ready already hands over the first slice, so the loop below calls sendLines() only
    // from its second round on. The order is read after this step because the later slices are
    // measured against it.
    channel->handleStateMessage(stateMessage(2));  // first call
    const auto order = channel->lineOrder();
    ASSERT_EQ(order.size(), static_cast<std::size_t>(c.lines));
    // Sorted, a permutation of n indices reads 0, 1, 2 and so on, so a lost or doubled line shows
    // up as a mismatch at its place.
    std::vector<std::size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i) << "the order is a permutation";
    bool identity = true;
    for (std::size_t i = 0; i < order.size(); ++i) identity = identity && order[i] == i;
    // A shuffle that happened to return 100 lines in their original order would fail here, but the
    // chance is 1 in 100 factorial.
    EXPECT_EQ(!identity, c.shuffled);

    for (std::size_t call = 0; call < c.calls.size(); ++call) {
        if (call > 0) {
            ASSERT_TRUE(channel->sendLines());
        }
        // Waits for the expected number of batches and then for 200 ms of silence, so a batch too
        // many is caught in this round and does not spill into the next.
        const auto batches = batchesOf(engine.drain(c.batchSizes.size(), 200ms));
        std::vector<std::size_t> sizes;
        std::vector<std::string> sent;
        for (const auto& b : batches) {
            sizes.push_back(b.size());
            sent.insert(sent.end(), b.begin(), b.end());
        }
        EXPECT_EQ(sizes, c.batchSizes) << "call " << call;
        std::vector<std::string> expected;
        const auto [first, count] = c.calls[call];
        // The modulo wraps a slice past the end of the order. With 80 lines the second call starts
        // at position 50: k from 0 to 29 gives positions 50 to 79, and k from 30 to 49 gives
        // positions 0 to 19.
        for (int k = 0; k < count; ++k) expected.push_back(all[order[(first + k) % c.lines]].ip);
        EXPECT_EQ(sent, expected) << "call " << call;
    }
}

// The rows cover lists below the limit of 50 lines a call (9 and 30, sent whole each time), one
// that wraps inside a slice (80), and one that returns to the start after two calls and is
// shuffled (100). The batch sizes follow from eight per datagram: 9 is 8+1, 30 is 3×8+6 and 50 is
// 6×8+2.
INSTANTIATE_TEST_SUITE_P(Lines, RotationTest,
                         ::testing::Values(RotationCase{9, {{0, 9}, {0, 9}, {0, 9}}, {8, 1}, false},
                                           RotationCase{30, {{0, 30}, {0, 30}}, {8, 8, 8, 6}, false},
                                           RotationCase{80, {{0, 50}, {50, 50}}, {8, 8, 8, 8, 8, 8, 2}, false},
                                           RotationCase{100, {{0, 50}, {50, 50}, {0, 50}}, {8, 8, 8, 8, 8, 8, 2}, true}),
                         [](const auto& info) { return std::to_string(info.param.lines) + "lines"; });

// The fixture's line list stays empty here. State 2 must still make the channel ready, and state 5
// must tell the user that no line is selected.
TEST_F(ChannelTest, NoCommittedLineMeansNoBatchAndTheTipOnStateFive) {
    channel->start();
    EXPECT_FALSE(channel->sendLines());
    channel->handleStateMessage(stateMessage(2));
    EXPECT_TRUE(channel->isReady()) << "state 2 marks the engine ready even without lines";
    channel->handleStateMessage(stateMessage(5));
    EXPECT_EQ(window.calls, (std::vector<std::string>{"ready", "tip:当前并未选中任何线路，请在地区设置中选择需要的线路！"}));
    EXPECT_TRUE(engine.drain(0, 150ms).empty());
}

TEST_F(ChannelTest, ExplicitLineListsAddCommittedOnesAndRemoveByAddress) {
    channel->start();
    channel->handleStateMessage(stateMessage(2));
    auto list = makeLines(12);
    // One of the twelve is not committed and must be left out, so eleven travel, as 8+3. Its index
    // would put it in the first batch, which is the one searched for its address below.
    list[3].committed = false;
    channel->addLines(list);
    channel->removeLines({list[0], list[1]});
    const auto got = engine.drain(4);
    const auto batches = batchesOf(got);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 8u);
    EXPECT_EQ(batches[1].size(), 3u);
    EXPECT_EQ(std::count(batches[0].begin(), batches[0].end(), list[3].ip), 0);
    // Two batches and then one removal datagram for each address, in the order of the calls.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], removeLineText(list[0].ip));
    // The text ends at its closing brace, with no terminator byte sent after it.
    EXPECT_EQ(got[2].back(), '}');
    // Lines given explicitly go straight to the engine and are not taken into the channel's own
    // rotation list.
    EXPECT_EQ(channel->lineListSize(), 0u);
}

TEST_F(ChannelTest, NamesTravelAsCodesSevenTwoAndThree) {
    channel->start();
    channel->handleStateMessage(stateMessage(2));
    // Takes out whatever becoming ready may have sent, so the exact comparison below sees only the
    // four calls that follow.
    engine.drain(0, 150ms);
    channel->registerName("emu.exe", true);
    channel->registerName("quiet.exe", false);
    channel->addExeName("a.exe");
    channel->removeExeName("emu.exe");
    const auto got = engine.drain(3);
    // Four calls give three datagrams, because registering with `send` false only changes the
    // local set. Removing an exe name also takes it out of that set, while adding one does not put
    // it in, so only "quiet.exe" is left.
    EXPECT_EQ(got, (std::vector<std::string>{commandText(7, "emu.exe"), commandText(2, "a.exe"), commandText(3, "emu.exe")}));
    EXPECT_EQ(channel->registeredNames(), (std::set<std::string>{"quiet.exe"}));
}

// `msg` is the count the engine reports, `asked` the count the service must then be asked about,
// and `verdict` the exact text of the reply to the engine.
struct PermissionCase {
    const char* msg;
    const char* verdict;
    bool serviceAnswers;
    int asked;
};

// Builds a service result. An unanswered check has no reply text and a total of zero, whatever
// total was passed in.
TerminalCheck serviceAnswer(bool allowed, bool answered, int allnum) {
    TerminalCheck check;
    check.allowed = allowed;
    check.allNum = answered ? allnum : 0;
    check.reply = answered ? "{\"ret\":0}" : "";
    return check;
}

class PermissionTest : public ChannelTest, public ::testing::WithParamInterface<PermissionCase> {};

// The service is asked about one process more than the engine reports, since the question is
// whether another may start: "3" asks for 4. The number is read from the leading digits, so "12x"
// asks for 13, and an empty text counts as 0 and asks for 1.
TEST_P(PermissionTest, AnswerIsExactlyTheVerdict) {
    const PermissionCase& c = GetParam();
    checkResult = serviceAnswer(std::string(c.verdict) == "true", c.serviceAnswers, 6);
    channel->start();
    engine.sendTo(std::string(R"({"state":7,"msg":")") + c.msg + "\"}", channel->clientPort());
    const auto reply = engine.receiveWithin10s();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, c.verdict);
    EXPECT_EQ(reply->second.port, channel->clientPort()) << "answered from the client port";
    {
        // The check ran on the channel's permission thread, so its record is read under the lock.
        std::lock_guard guard(lock);
        EXPECT_EQ(checks, (std::vector<int>{c.asked}));
    }
    auto got = events.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    if (std::string(c.verdict) == "true") {
        // A permitted start reports the service's total (6 here) as a usage count.
        ASSERT_EQ(got[0].kind, EngineEventKind::UsageCount);
        EXPECT_EQ(got[0].counts->used, 6);
    } else {
        ASSERT_EQ(got[0].kind, EngineEventKind::StateMessage);
        // After a refusal the channel raises state 171 itself; the engine sent only state 7.
        // Passing the event on shows that it ends in the tip about too many processes. A service
        // that did not answer takes the same path.
        EXPECT_EQ(got[0].message->value["state"].asInt(), 171);
        channel->handleEvent(std::move(got[0]));
        EXPECT_EQ(window.calls, (std::vector<std::string>{"tip:你使用的进程数量超过了购买的个数！"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Verdicts, PermissionTest,
                         ::testing::Values(PermissionCase{"3", "true", true, 4}, PermissionCase{"3", "false", true, 4},
                                           PermissionCase{"12x", "true", true, 13},
                                           PermissionCase{"", "false", false, 1}));

// A result left at its defaults must refuse, so a failed request never lets a process through. The
// test uses a channel of its own and leaves the fixture's unstarted.
TEST_F(ChannelTest, FailedServiceCheckRefusesTheEngine) {
    EngineChannelConfig config;
    config.clientPort = 0;
    config.enginePort = engine.port();
    config.eventSink = [this](EngineEvent e) { events.push(std::move(e)); };
    config.terminalCheck = [](int) { return TerminalCheck{}; };  // the request failed
    EngineChannel bare(std::move(config));
    bare.start();
    engine.sendTo(R"({"state":7,"msg":"0"})", bare.clientPort());
    const auto reply = engine.receiveWithin10s();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "false");
    bare.shutdown();
}

TEST_F(ChannelTest, BadDatagramsAreDroppedAndGoodOnesStillArrive) {
    channel->start();
    // The fixed text takes 20 bytes (18 before the padding, 2 after), so this datagram has 1520
    // bytes. The next one subtracts those 20 and lands on exactly 1500, the largest size that must
    // still be accepted.
    std::string big = R"({"state":3,"pad":")" + std::string(1500, 'x') + "\"}";
    std::string fits = R"({"state":6,"pad":")";
    fits += std::string(1500 - fits.size() - 2, 'y') + "\"}";
    ASSERT_EQ(fits.size(), 1500u);
    // Seven datagrams, of which two may arrive: the one of 1500 bytes and the object without a
    // state. Both come after the bad ones, so their arrival also shows that the receiver survived
    // text that is no JSON, an array, a cut-off object and 60000 opening braces.
    for (const std::string& d : {big, std::string("not json"), std::string("[1,2]"), std::string(R"({"state":)"),
                                 std::string(60000, '{'), fits, std::string(R"({"nostate":1})")}) {
        engine.sendTo(d, channel->clientPort());
    }
    auto got = events.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message->value["state"].asInt(), 6);
    EXPECT_FALSE(got[1].message->value.isMember("state"));
    for (auto& e : got) channel->handleEvent(std::move(e));  // both change nothing
    EXPECT_TRUE(window.calls.empty());
    EXPECT_FALSE(channel->isReady());
}

TEST_F(ChannelTest, ProcessQueryIsAnsweredMergedAndCounted) {
    // The reported pid must also be in the system's list, or the merge would not keep the process.
    running = {4242};
    channel->start();
    channel->handleStateMessage(stateMessage(2));
    engine.drain(0, 100ms);
    std::thread responder([&] {
        // Up to 200 receives of 50 ms each, about ten seconds, so the thread ends even when no
        // query comes and join() cannot hang.
        for (int i = 0; i < 200; ++i) {
            auto d = engine.receive();
            if (!d) continue;
            if (d->first != queryProcessesText()) continue;
            // Goes to the address the query came from, where the sender thread is waiting for it,
            // and not to the client port.
            engine.sendTo(R"({"1":{"Pid":4242,"Name":"game.exe","Ip":"9.9.9.9:1080","City":"杭州","Isp":"电信"}})", d->second);
            return;
        }
    });
    channel->queryProcesses();
    responder.join();
    auto got = events.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, EngineEventKind::ProcessAdded);
    EXPECT_EQ(got[0].process->name, "game.exe");
    // The table holds the bare address; the port after the colon is cut off.
    EXPECT_EQ(got[0].process->ip, "9.9.9.9");
    EXPECT_EQ(got[1].kind, EngineEventKind::CountText);
    EXPECT_EQ(*got[1].text, "count 1");
    EXPECT_EQ(got[2].kind, EngineEventKind::UsageCount);
    EXPECT_EQ(got[2].counts->local, 1);
    ASSERT_EQ(channel->processTable().size(), 1u);
}

TEST_F(ChannelTest, AtRestTheSystemsProcessListStaysUnread) {
    running = {4242};
    channel->start();
    channel->handleStateMessage(stateMessage(2));
    engine.drain(0, 100ms);
    // Runs one query and one answer. The join only proves that the answer was sent, while the
    // merge follows on the sender thread. That is why each use waits for an event before it reads
    // the lookup counter.
    auto answerOnce = [&](const std::string& reply) {
        std::thread responder([&] {
            for (int i = 0; i < 200; ++i) {
                auto d = engine.receive();
                if (!d || d->first != queryProcessesText()) continue;
                engine.sendTo(reply, d->second);
                return;
            }
        });
        channel->queryProcesses();
        responder.join();
    };
    // Nothing routed and nothing in the table: the four-second query lists no processes.
    answerOnce("{}");
    ASSERT_FALSE(events.waitFor(1).empty());  // the count text: the reply was merged
    EXPECT_EQ(pidLookups.load(), 0);
    // A reported process is checked against the system's list, and so is the table after.
    answerOnce(R"({"1":{"Pid":4242,"Name":"game.exe","Ip":"9.9.9.9:1080","City":"杭州","Isp":"电信"}})");
    ASSERT_EQ(events.waitFor(3).size(), 3u);
    EXPECT_EQ(pidLookups.load(), 1);
    answerOnce("{}");
    EXPECT_FALSE(events.waitFor(1).empty());
    // The reply was empty, but the table still held the process from the round before, so the
    // system's list had to be read once more.
    EXPECT_EQ(pidLookups.load(), 2);
}

TEST_F(ChannelTest, QueryBeforeReadyTimesOutAndChangesNothing) {
    channel->start();
    channel->queryProcesses();
    // Three times the reply time-out, enough for a query that was wrongly sent to have timed out
    // and left a trace.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events.size(), 0u);
    EXPECT_TRUE(engine.drain(0, 50ms).empty());
}

TEST_F(ChannelTest, SimulatorModeCountsRegisteredPidsAndReportsDropsToTheService) {
    // Mode 2 counts only processes whose name is registered. Pids 1 and 2 run "emu.exe" and pid 3
    // does not, so the local count is 2 although three processes were added. The channel is not
    // started: mergeReply runs on the test's thread.
    runMode = 2;
    running = {1, 2, 3};
    checkResult = serviceAnswer(false, true, 9);
    channel->registerName("emu.exe", false);
    channel->mergeReply(R"({"a":{"Pid":1,"Name":"emu.exe"},"b":{"Pid":2,"Name":"emu.exe"},"c":{"Pid":3,"Name":"x.exe"}})");
    auto got = events.waitFor(4);
    ASSERT_EQ(got.size(), 4u) << "three added and the count, no count text in simulator mode";
    EXPECT_EQ(got[3].kind, EngineEventKind::UsageCount);
    EXPECT_EQ(got[3].counts->local, 2);
    EXPECT_TRUE(checks.empty()) << "a rising count is not reported to the service";

    {
        std::lock_guard guard(lock);
        // Pid 1 leaves both the system's list and the next report, which lowers the local count
        // from 2 to 1. A falling count is reported, so the service is asked about 1, and the total
        // of 9 it returns becomes the used count even though its verdict is a refusal.
        running = {2, 3};
    }
    channel->mergeReply(R"({"b":{"Pid":2,"Name":"emu.exe"},"c":{"Pid":3,"Name":"x.exe"}})");
    got = events.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, EngineEventKind::ProcessGone);
    EXPECT_EQ(got[1].kind, EngineEventKind::UsageCount);
    EXPECT_EQ(got[1].counts->used, 9);
    EXPECT_EQ(got[1].counts->local, 1);
    EXPECT_EQ(checks, (std::vector<int>{1}));

    // An empty text means no reply came, unlike "{}", which is a valid report of no processes. It
    // must not clear the table or report another count.
    channel->mergeReply("");  // nothing arrived: nothing changes
    EXPECT_EQ(events.waitFor(1, 100ms).size(), 0u);
}

TEST_F(ChannelTest, StateHandlerReactions) {
    ClientState& s = ClientState::instance();
    // State 4 is told apart by the remaining paid time, so the clock is set first. With an hour
    // left it is a proxy failure; with the paid time equal to the server time it counts as run out
    // and brings the recharge prompt.
    s.serverTime = 1000;
    s.signInTick = platform::tickCount();
    s.vipTime = 1000 + 3600;
    channel->handleStateMessage(stateMessage(4));
    s.vipTime = 1000;
    channel->handleStateMessage(stateMessage(4));
    // Only states 1 and 171 reach the window. States 3, 6 and 99 leave no call, and neither does
    // the message without a state below.
    for (int state : {1, 3, 6, 171, 99}) channel->handleStateMessage(stateMessage(state));
    EngineMessage noState;
    noState.value = *json::parse(R"({"msg":"x"})");
    channel->handleStateMessage(noState);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"tip:代理失败，请联系客服\n客服QQ：4417093365", "recharge",
                                                      "system:驱动版本错误，请重新启动软件！|error",
                                                      "tip:你使用的进程数量超过了购买的个数！"}));
    // ClientState is one object for the whole process, so the times are put back for the tests
    // that follow.
    s.vipTime = s.serverTime = 0;
}

TEST_F(ChannelTest, RoutingUnavailableIsToldOncePerRun) {
    ClientState& s = ClientState::instance();
    s.serverTime = 1000;
    s.signInTick = platform::tickCount();
    // An hour of paid time keeps state 4 away from the recharge prompt, so that only the cause
    // decides what is shown.
    s.vipTime = 1000 + 3600;
    auto withCause = [](const std::string& cause) {
        EngineMessage m;
        m.text = "{\"state\":4,\"cause\":\"" + cause + "\"}";
        m.value = *json::parse(m.text);
        return m;
    };
    // Every restart of an engine without rights says so again; the user hears it once.
    for (int restart = 0; restart < 3; ++restart) channel->handleStateMessage(withCause("rights"));
    // Shares the once-per-run mark with "rights": after that cause was shown, this one stays
    // silent too. Five messages therefore give two tips.
    channel->handleStateMessage(withCause("kernel"));
    // Every line failing is a proxy failure as before.
    channel->handleStateMessage(withCause("lines"));
    ASSERT_EQ(window.calls.size(), 2u);
    EXPECT_NE(window.calls[0].find("权限"), std::string::npos) << window.calls[0];
    EXPECT_EQ(window.calls[1], "tip:代理失败，请联系客服\n客服QQ：4417093365");
    s.vipTime = s.serverTime = 0;
}

TEST_F(ChannelTest, PostedPayloadIsOwnedByTheHandler) {
    // Passes the two raw message values on to dispatch(), which takes over the payload behind
    // them. Nothing else in this handler may free it.
    MessageBus::instance().setHandler([this](unsigned message, std::uintptr_t w, std::intptr_t l) -> std::intptr_t {
        EXPECT_EQ(message, kEngineEventMessage);
        channel->dispatch(w, l);
        return 0;
    });
    ProcessEntry e;
    e.name = "game.exe";
    EXPECT_TRUE(postEngineEvent(EngineEvent::processEvent(EngineEventKind::ProcessAdded, e)));
    EXPECT_TRUE(postEngineEvent(EngineEvent::processEvent(EngineEventKind::ChildProcessAdded, e)));
    EXPECT_TRUE(postEngineEvent(EngineEvent::usage(3, 2)));
    EXPECT_TRUE(postEngineEvent(EngineEvent::countText("count 2")));
    MessageBus::instance().clearHandler();
    // With no handler there is nobody to take the payload, so posting has to release it itself and
    // return false.
    EXPECT_FALSE(postEngineEvent(EngineEvent::countText("nobody listens")));  // freed here
    // Four events were posted but only three calls are expected, because the count text causes
    // none of the recorded window calls.
    EXPECT_EQ(window.calls, (std::vector<std::string>{"added:game.exe", "child:game.exe", "usage:3/2"}));
}

TEST_F(ChannelTest, ResetReportsEveryProcessOfTheStoppedEngineAsGone) {
    running = {1, 2, 3};
    // Pid 2 hangs below pid 1 through "Next", and pid 3 is a second top-level entry with the same
    // name as pid 1. This covers both the order in a tree and the numbering of equal names.
    channel->mergeReply(R"({"a":{"Pid":1,"Name":"x.exe","Next":{"k":{"Pid":2,"Name":"child.exe"}}},"b":{"Pid":3,"Name":"x.exe"}})");
    ASSERT_EQ(events.waitFor(5).size(), 5u) << "three added, the count text and the count";
    channel->reset();
    const auto got = events.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::uint32_t> gone;
    for (const auto& e : got) {
        EXPECT_EQ(e.kind, EngineEventKind::ProcessGone);
        gone.push_back(e.process->pid);
        // Each child gets a gone event of its own, so the parent's event must not carry it a
        // second time.
        EXPECT_TRUE(e.process->children.empty());
    }
    EXPECT_EQ(gone, (std::vector<std::uint32_t>{2, 1, 3})) << "children before their top-level entry";
    EXPECT_TRUE(channel->processTable().empty());
    // The next engine's first process starts its numbering afresh: no duplicate "x.exe2".
    channel->mergeReply(R"({"b":{"Pid":3,"Name":"x.exe"}})");
    const auto again = events.waitFor(1);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again[0].process->name, "x.exe");
}

TEST_F(ChannelTest, KillTreeEndsOnlyProcessesInTheTable) {
    // Two real processes, of which only the first is reported to the channel.
    const auto inTable = platform::runHidden({"sleep", "30"});
    const auto outside = platform::runHidden({"sleep", "30"});
    ASSERT_GT(inTable, 0);
    ASSERT_GT(outside, 0);
    {
        std::lock_guard guard(lock);
        running = {static_cast<std::uint32_t>(inTable)};
    }
    // The reported name has to be the one the system shows for this pid, since killing compares
    // the two before it ends anything.
    channel->mergeReply("{\"a\":{\"Pid\":" + std::to_string(inTable) + ",\"Name\":\"sleep\"}}");
    ASSERT_EQ(channel->processTable().size(), 1u);
    auto alive = [](std::int64_t pid) {
        for (const auto& p : platform::processSnapshot()) {
            if (p.pid == static_cast<std::uint32_t>(pid)) return true;
        }
        return false;
    };
    // Tried first, so a wrong kill has the whole wait below to take effect before the process is
    // checked.
    channel->killProcessTree(static_cast<std::uint32_t>(outside));
    channel->killProcessTree(static_cast<std::uint32_t>(inTable));
    bool gone = false;
    // Polls for up to ten seconds (500 × 20 ms), because the process may take a moment to leave
    // the system's list after the call returns.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !alive(inTable);
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(alive(outside));
    platform::killProcess(static_cast<std::uint32_t>(outside));
}

// Even a client running as root ends only its own user's processes: a report naming another
// user's process (forged, or a pid reused) cannot make "关闭进程" end it.
TEST_F(ChannelTest, KillTreeLeavesAnotherUsersProcessAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another uid";
    // A real process under another uid, started through setpriv. Dropping the supplementary groups
    // as well leaves it none of root's.
    const auto other = platform::runHidden({"/usr/bin/setpriv", "--reuid=64300", "--regid=64300", "--clear-groups",
                                            "/bin/sleep", "30"});
    ASSERT_GT(other, 0);
    // setpriv replaces itself with sleep: wait until the process runs sleep as the other uid.
    auto isSleep = [&] {
        for (const auto& p : platform::processSnapshot()) {
            if (p.pid == static_cast<std::uint32_t>(other)) return p.exeName == "sleep";
        }
        return false;
    };
    for (int i = 0; i < 500 && !isSleep(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(isSleep());
    {
        std::lock_guard guard(lock);
        running = {static_cast<std::uint32_t>(other)};
    }
    // Pid and name both match the running process, so neither the table check nor the name check
    // can be what spares it; only its owner can.
    channel->mergeReply("{\"a\":{\"Pid\":" + std::to_string(other) + ",\"Name\":\"sleep\"}}");
    ASSERT_EQ(channel->processTable().size(), 1u);
    channel->killProcessTree(static_cast<std::uint32_t>(other));
    // A fixed wait, as there is no event to wait for when nothing is supposed to happen.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(isSleep()) << "another user's process was ended";
    // The platform call refuses as well, so clean-up has to use the raw signal, which root may
    // send to any user's process. waitpid then reaps the child.
    EXPECT_FALSE(platform::killProcess(static_cast<std::uint32_t>(other)));
    kill(static_cast<pid_t>(other), SIGKILL);
    waitpid(static_cast<pid_t>(other), nullptr, 0);
}

TEST(ChannelBind, PortInUseIsReportedOnceAndTheChannelStillStops) {
    test::TempDir dir;
    setDebugLogFolder(dir.path().string());
    platform::UdpSocket holder;
    // Holds the port for the whole test, so the channel's bind is certain to fail.
    ASSERT_TRUE(holder.bindLoopback(0));
    EngineChannelConfig config;
    config.clientPort = holder.localPort();
    config.eventSink = [](EngineEvent) {};
    {
        // The inner scope destroys the channel before the log is read, so none of its threads can
        // still be writing.
        EngineChannel channel(std::move(config));
        channel.start();
        EXPECT_EQ(channel.clientPort(), 0);
        std::this_thread::sleep_for(100ms);
        channel.shutdown();
    }
    setDebugLogFolder("");
    std::ifstream in(dir.file("yx.li"));
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find("bind error " + std::to_string(holder.localPort())), std::string::npos) << log;
    // One line break means one log line: the failed bind is reported once and nothing else is
    // logged.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// Hostile engines and strangers on the link.

// A UDP sender on another loopback address (127.0.0.2), which the loopback device accepts
// as a source although it is not the engine's 127.0.0.1.
class ForeignSender {
public:
    ForeignSender() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000002);
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~ForeignSender() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // False when the socket could not be made or the system refused the address; the test then
    // skips instead of failing.
    bool ready() const { return m_bound; }
    void sendTo(const std::string& text, std::uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(0x7F000001);
        to.sin_port = htons(port);
        ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

TEST_F(ChannelTest, DatagramsFromOtherAddressesAreDroppedOnBothPorts) {
    ForeignSender stranger;
    if (!stranger.ready()) GTEST_SKIP() << "cannot bind 127.0.0.2 here";
    running = {4242};
    channel->start();
    // Both forged messages go out before the engine's own. With state 6 as the first and only
    // event, the earlier ones were dropped and are not merely late.
    stranger.sendTo(R"({"state":5})", channel->clientPort());
    stranger.sendTo(R"({"state":7,"msg":"1"})", channel->clientPort());
    engine.sendTo(R"({"state":6})", channel->clientPort());  // the engine's own still arrives
    auto got = events.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message->value["state"].asInt(), 6);
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(checks.empty()) << "a stranger's permission request reached the service";
    }

    // A stranger answering the process query in the engine's place is not believed.
    channel->handleStateMessage(stateMessage(2));
    engine.drain(0, 100ms);
    channel->queryProcesses();
    // The test takes the query itself instead of using a responder thread, because it has to
    // control the order of the two replies that follow.
    const auto query = engine.receiveWithin10s();
    ASSERT_TRUE(query);
    ASSERT_EQ(query->first, queryProcessesText());
    EXPECT_EQ(query->second.ipv4, 0x7F000001u);
    // The engine's own (empty) report first, the forged one last: only the last report
    // that counts is kept, so a believed forgery would fill the table.
    engine.sendTo("{}", query->second);
    stranger.sendTo(R"({"1":{"Pid":4242,"Name":"forged.exe","Ip":"9.9.9.9:1"}})", query->second.port);
    got = events.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].kind, EngineEventKind::CountText);
    // A count of 0 proves that the engine's empty report was merged. Without it, an empty table
    // could also mean that no reply was read at all.
    EXPECT_EQ(*got[0].text, "count 0");
    EXPECT_TRUE(channel->processTable().empty());
}

// A program of another local user on 127.0.0.1 is no engine: neither its states nor its
// permission questions nor its process reports reach the client.
TEST_F(ChannelTest, DatagramsFromAnotherUsersSocketAreDroppedOnBothPorts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another uid";
    test::ForeignUidSender stranger(64300);
    ASSERT_TRUE(stranger.ready());
    running = {4242};
    channel->start();
    ASSERT_TRUE(stranger.send(R"({"state":5})", channel->clientPort()));
    ASSERT_TRUE(stranger.send(R"({"state":7,"msg":"1"})", channel->clientPort()));
    engine.sendTo(R"({"state":6})", channel->clientPort());  // the engine's own still arrives
    auto got = events.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].message);
    EXPECT_EQ(got[0].message->value["state"].asInt(), 6);

    // The forged report reaches the query's port while the client waits for the engine's:
    // the engine's own (empty) report first, the forgery last, and only the last one counts.
    channel->handleStateMessage(stateMessage(2));
    engine.drain(0, 100ms);
    channel->queryProcesses();
    const auto query = engine.receiveWithin10s();
    ASSERT_TRUE(query);
    engine.sendTo("{}", query->second);
    ASSERT_TRUE(stranger.send(R"({"1":{"Pid":4242,"Name":"forged.exe","Ip":"9.9.9.9:1"}})", query->second.port));
    got = events.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, EngineEventKind::CountText);
    EXPECT_TRUE(channel->processTable().empty());
    EXPECT_FALSE(stranger.finish()) << "the client answered another user's program";
    std::lock_guard guard(lock);
    EXPECT_TRUE(checks.empty()) << "another user's permission request reached the service";
}

// A flood on the query's port cannot keep the sender thread in its wait past the time-out.
TEST_F(ChannelTest, ReplyWaitEndsOnTimeUnderAFlood) {
    channel->start();
    channel->handleStateMessage(stateMessage(2));
    engine.drain(0, 100ms);
    channel->queryProcesses();
    const auto query = engine.receiveWithin10s();
    ASSERT_TRUE(query);
    // Atomic, because the flooding thread reads it while the test's thread clears it.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding) engine.sendTo("{}", query->second);
    });
    // The wait is 100 ms here; without a deadline of its own it would last as long as the flood.
    const auto got = events.waitFor(1);
    // Stopped and joined before the assertions: a fatal one returns from the test at once, and
    // destroying a thread that is still joinable would end the whole program.
    flooding = false;
    flood.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, EngineEventKind::CountText);
}

TEST_F(ChannelTest, PermissionBurstIsRefusedBeyondTwoWaitingChecks) {
    // The gate keeps each check running until the test opens it. These locals are captured by
    // reference and declared before the channel, so they outlive its permission thread.
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool open = false;
    int started = 0;
    EngineChannelConfig config;
    config.clientPort = 0;
    config.enginePort = engine.port();
    config.eventSink = [this](EngineEvent e) { events.push(std::move(e)); };
    config.terminalCheck = [&](int) {
        std::unique_lock guard(gateLock);
        ++started;
        gateChanged.notify_all();
        gateChanged.wait(guard, [&] { return open; });
        return TerminalCheck{true, 1, 1, R"({"ret":0})"};
    };
    EngineChannel slow(std::move(config));
    slow.start();
    engine.sendTo(R"({"state":7,"msg":"0"})", slow.clientPort());
    {
        std::unique_lock guard(gateLock);
        // Waits until the first check has left the queue and is running. If it were still queued
        // it would take one of the two waiting places, and four of the next five requests would be
        // refused instead of three.
        ASSERT_TRUE(gateChanged.wait_for(guard, 10s, [&] { return started == 1; }));
    }
    for (int i = 0; i < 5; ++i) engine.sendTo(R"({"state":7,"msg":"0"})", slow.clientPort());
    // Two wait behind the running check; the other three are refused while it still runs.
    for (int i = 0; i < 3; ++i) {
        // These replies arrive while the gate is still closed, so the refusals do not wait for the
        // running check.
        const auto reply = engine.receiveWithin10s();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->first, "false");
    }
    {
        std::lock_guard guard(gateLock);
        EXPECT_EQ(started, 1) << "checks run one at a time";
        // The gate stays open from here on, so the two waiting checks pass through without
        // stopping.
        open = true;
        gateChanged.notify_all();
    }
    for (int i = 0; i < 3; ++i) {
        const auto reply = engine.receiveWithin10s();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->first, "true");
    }
    slow.shutdown();
    std::lock_guard guard(gateLock);
    // Six requests but three checks: the refused ones never reached the service.
    EXPECT_EQ(started, 3);
}

TEST_F(ChannelTest, ShutdownEndsAPermissionCheckWaitingForAStalledService) {
    // The service check of the program (no stand-in) against a service that never answers.
    testing::StallServer stalled;
    auto& state = ClientState::instance();
    const std::u16string before = state.apiBaseUrlCopy();
    state.setApiBaseUrl(stalled.wideBaseUrl());
    // No terminalCheck is set, so the channel falls back to its default, which asks the service at
    // the address changed above.
    EngineChannelConfig config;
    config.clientPort = 0;
    config.enginePort = engine.port();
    config.eventSink = [this](EngineEvent e) { events.push(std::move(e)); };
    EngineChannel channel(std::move(config));
    channel.start();
    engine.sendTo(R"({"state":7,"msg":"0"})", channel.clientPort());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (stalled.connectionCount() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The connection shows that the check is under way, so shutdown() meets it in the middle of
    // its wait and not before it began.
    ASSERT_EQ(stalled.connectionCount(), 1);

    // Not the check's three ten-second attempts: the exit sequence waits on this.
    const auto start = std::chrono::steady_clock::now();
    channel.shutdown();
    // Five seconds is less than a single ten-second attempt, so shutdown must break the attempt
    // off; skipping only the later ones would be too slow.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(stalled.connectionCount(), 1) << "no further attempt after the stop";
    EXPECT_EQ(events.size(), 0u) << "a check cut short reports nothing";
    EXPECT_FALSE(engine.receive()) << "nor answers the engine";
    state.setApiBaseUrl(before);
}

// The real box runs a modal loop in which the next state 1 message is handled; this window
// does the same by handling one more inside each box, up to a depth.
class NestingWindow : public RecordingWindow {
public:
    EngineChannel* channel = nullptr;
    int depth = 0;
    int boxes = 0;
    void showSystemMessage(std::string_view, std::string_view) override {
        ++boxes;
        // The depth limit ends the recursion when nothing else does: a channel that opened a box
        // for every message would give 50 boxes and a failed count, not an exhausted stack.
        if (++depth < 50) channel->handleStateMessage(stateMessage(1));
        --depth;
    }
};

TEST_F(ChannelTest, VersionMismatchBurstOpensOneBoxAtATime) {
    NestingWindow nesting;
    nesting.channel = channel.get();
    channel->setWindow(&nesting);
    channel->handleStateMessage(stateMessage(1));
    // The message handled inside the open box returns without opening another, so the count stays
    // at 1. The second call then shows that the mark is cleared once the box has closed.
    EXPECT_EQ(nesting.boxes, 1);
    channel->handleStateMessage(stateMessage(1));  // after it closed, the next one shows again
    EXPECT_EQ(nesting.boxes, 2);
    // `nesting` ends with this test body, before the fixture shuts the channel down, so the
    // channel must not keep a pointer to it.
    channel->setWindow(&window);
}

TEST_F(ChannelTest, KillTreeLeavesAPidNowHeldByAnotherProgram) {
    const auto recycled = platform::runHidden({"sleep", "30"});
    const auto child = platform::runHidden({"sleep", "30"});
    ASSERT_GT(recycled, 0);
    ASSERT_GT(child, 0);
    {
        std::lock_guard guard(lock);
        // Both pids are listed as running, so the merge keeps both entries and the difference in
        // name only matters when killing.
        running = {static_cast<std::uint32_t>(recycled), static_cast<std::uint32_t>(child)};
    }
    // The engine reported the first pid for "game.exe"; since then "sleep" holds that number.
    // The child is still what the engine said it is.
    channel->mergeReply("{\"a\":{\"Pid\":" + std::to_string(recycled) + ",\"Name\":\"game.exe\",\"Next\":{\"b\":{\"Pid\":" +
                        std::to_string(child) + ",\"Name\":\"sleep\"}}}}");
    ASSERT_EQ(channel->processTable().size(), 1u);
    ASSERT_EQ(channel->processTable()[0].children.size(), 1u);
    // The name is compared for each pid separately. The parent is spared because "sleep" is not
    // "game.exe", yet the walk still goes on to the child, whose name matches.
    channel->killProcessTree(static_cast<std::uint32_t>(recycled));
    auto alive = [](std::int64_t pid) {
        for (const auto& p : platform::processSnapshot())
            if (p.pid == static_cast<std::uint32_t>(pid)) return true;
        return false;
    };
    bool childGone = false;
    for (int i = 0; i < 500 && !childGone; ++i) {
        childGone = !alive(child);
        if (!childGone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(childGone);
    EXPECT_TRUE(alive(recycled));
    platform::killProcess(static_cast<std::uint32_t>(recycled));
}

}  // namespace
}  // namespace norvela
