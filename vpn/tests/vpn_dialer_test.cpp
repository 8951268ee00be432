// The dial and the hang-up above the seam, driven through the scripted fake system.
#include "vpn/fake_vpn_system.h"
#include "vpn/vpn_dialer.h"

#include "common/text_codec.h"
#include "dial_recorder.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace norvela::vpn {
namespace {

using Step = FakeVpnSystem::Step;

VpnDialer testDialer(VpnProtocol protocol = VpnProtocol::L2tp) {
    return createDialer("tovasker_connect", "127.0.1.1", "demo_vip", SecretAnsi(std::string_view("Nv-vip-2026")), protocol);
}

TEST(VpnStatusText, EveryStateOfTheTable) {
    // 0 to 23 are positions in the text array, while 8192 and 8193 are answered separately. The
    // text of 8193 is empty but present, which is how dial() tells a known state without words
    // from an unknown one.
    const std::vector<std::pair<unsigned, std::u16string>> table = {
        {0, u"正在打开端口..."}, {1, u"端口已打开"}, {2, u"正在连接设备..."}, {3, u"设备已连接"},
        {4, u"所有设备都已连接"}, {5, u"正在验证用户名和密码..."}, {6, u"用户身份验证通知"},
        {7, u"再次验证用户名和密码..."}, {8, u"正在回收验证..."}, {9, u"改变密码请求..."},
        {10, u"开始连接状态"}, {11, u"计算连接速度..."}, {12, u"通知回复..."}, {13, u"再次请求通知..."},
        {14, u"通知完成..."}, {15, u"正在准备回收返回信息..."}, {16, u"正在等待设备重置......"},
        {17, u"等待返回..."}, {18, u"发送已成功..."}, {19, u"准备开始验证..."}, {20, u"返回已完成..."},
        {21, u"注册上网..."}, {22, u"Subentry connected."}, {23, u"Subentry disconnected."},
        {8192, u"连接成功"}, {8193, u""}};
    for (const auto& [state, text] : table) {
        SCOPED_TRACE(state);
        ASSERT_TRUE(statusTextForState(state).has_value());
        EXPECT_EQ(*statusTextForState(state), text);
    }
    // 24 is the first position past the array; 8191 and 8194 sit on either side of the two
    // separate states.
    for (unsigned unknown : {24u, 100u, 4096u, 8191u, 8194u})
        EXPECT_FALSE(statusTextForState(unknown).has_value()) << unknown;
}

TEST(VpnDialerCreate, ModesAndTexts) {
    EXPECT_EQ(protocolFromMode("0"), VpnProtocol::L2tp);
    EXPECT_EQ(protocolFromMode("1"), VpnProtocol::Pptp);
    EXPECT_EQ(protocolFromMode("2"), VpnProtocol::Ikev2);
    // The mode is compared as a whole text, not read as a number, so "01" is refused although "1"
    // is accepted.
    for (const char* other : {"3", "", "01", "x"}) EXPECT_FALSE(protocolFromMode(other)) << other;

    const VpnDialer d = createDialer("tovasker_connect", "vpn.example", utf8ToAnsi("用户"), SecretAnsi(std::string_view("pw")), VpnProtocol::Pptp);
    EXPECT_EQ(d.params.entryName, u"tovasker_connect");
    EXPECT_EQ(d.params.phoneNumber, u"vpn.example");
    EXPECT_EQ(d.params.userName, u"用户");
    EXPECT_EQ(d.params.password, u"pw");
    EXPECT_TRUE(d.params.domain.empty());
    EXPECT_TRUE(d.params.callbackNumber.empty());
    EXPECT_EQ(d.handle, 0u);
}

TEST(VpnDial, ConnectsShowsEveryStateAndEndsWhenTheConnectionDrops) {
    FakeVpnSystem fake;
    // A step holds a state, an error code and a wait. The states may skip numbers, since dial()
    // puts no condition on their order.
    fake.setScript({{0, 0, 1ms}, {2, 0, 1ms}, {5, 0, 1ms}, {21, 0, 1ms}, {8192, 0, 1ms}});
    Recorder rec;
    VpnDialer dialer = testDialer(VpnProtocol::Pptp);
    DialRun run(fake, dialer, rec.env());
    ASSERT_TRUE(fake.waitScriptDone());
    EXPECT_FALSE(run.finished(50ms)) << "a connected dial waits for the disconnection";

    // The connected state yields two messages with one text: the callback sets the text once,
    // pauses, then sends the ordinary status message followed by the success message.
    const std::vector<std::pair<unsigned, std::u16string>> expected = {
        {kMsgConnectBack, u"正在打开端口..."},  {kMsgConnectBack, u"正在连接设备..."},
        {kMsgConnectBack, u"正在验证用户名和密码..."}, {kMsgConnectBack, u"注册上网..."},
        {kMsgConnectBack, u"连接成功"},        {kMsgConnectSuccess, u"连接成功"}};
    EXPECT_EQ(rec.sent(), expected);

    fake.drop();
    ASSERT_TRUE(run.finished());
    const auto r = fake.record();
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].entryName, u"tovasker_connect");
    EXPECT_EQ(r.entries[0].server, u"127.0.1.1");
    EXPECT_EQ(r.entries[0].protocol, VpnProtocol::Pptp);
    ASSERT_EQ(r.dials.size(), 1u);
    EXPECT_EQ(r.dials[0].password, u"Nv-vip-2026") << "the system got the password";
    EXPECT_TRUE(dialer.params.password.empty()) << "and the dialer keeps no copy";
    EXPECT_TRUE(r.storedParams.at(0).password.empty());
    EXPECT_NE(dialer.handle, 0u);
    EXPECT_EQ(rec.handles, std::vector<ConnectionHandle>{dialer.handle});
    EXPECT_TRUE(rec.errorLines.empty());
}

TEST(VpnDial, DisconnectedStateAfterConnectingShowsAnEmptyLineAndEnds) {
    FakeVpnSystem fake;
    fake.setScript({{0, 0, 1ms}, {8192, 0, 1ms}, {8193, 0, 20ms}});
    Recorder rec;
    VpnDialer dialer = testDialer();
    DialRun run(fake, dialer, rec.env());
    ASSERT_TRUE(run.finished());
    ASSERT_TRUE(fake.waitScriptDone());  // the last callback may still be sending
    const auto sent = rec.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), std::make_pair(kMsgConnectBack, std::u16string()));
    // The callback marks the end as shown, so dial() does not report it again after its wait; a
    // second report would add the same line here.
    EXPECT_EQ(rec.output, std::vector<std::string>{"Disconnecting...\n"});
}

// One way for a dial to fail. A nonzero dialResult fails the call itself; with zero the call
// succeeds and the last step of the script carries the error. Only a failed call removes the entry
// again, which entryDeleted records.
struct ErrorCase {
    const char* name;
    unsigned dialResult;
    std::vector<Step> script;
    bool entryDeleted;
};

class VpnDialErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(VpnDialErrors, ShowErrorNumberRecordSystemTextSendFailedAndEnd) {
    const ErrorCase& c = GetParam();
    FakeVpnSystem fake;
    fake.dialResult = c.dialResult;
    fake.setScript(c.script);
    fake.errorTexts[691] = u"拒绝访问";
    fake.errorTexts[800] = u"无法建立 VPN 连接";
    Recorder rec;
    VpnDialer dialer = testDialer();
    DialRun run(fake, dialer, rec.env());
    ASSERT_TRUE(run.finished()) << "the dial thread ends after an error instead of waiting";

    // Gives 800 for the failed call, and 691 from the last step where the call itself returned 0.
    const unsigned code = c.dialResult ? c.dialResult : c.script.back().error;
    const std::u16string shown = u"Error:" + ansiToWide(std::to_string(code));
    const auto sent = rec.sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], std::make_pair(kMsgConnectBack, shown));
    EXPECT_EQ(sent.back(), std::make_pair(kMsgConnectFailed, shown));
    ASSERT_EQ(rec.errorLines.size(), 1u);
    // The log line carries the system's text behind the number, "Error:691 拒绝访问", while the window
    // got just "Error:691".
    EXPECT_EQ(rec.errorLines[0], "Error:" + std::to_string(code) + " " + wideToAnsi(fake.errorText(code)));
    const auto r = fake.record();
    EXPECT_EQ(r.hangUps, std::vector<ConnectionHandle>{dialer.handle}) << "the failed dial is hung up";
    EXPECT_EQ(!r.deleted.empty(), c.entryDeleted);
    EXPECT_TRUE(dialer.params.password.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, VpnDialErrors,
    ::testing::Values(ErrorCase{"DialCallFails", 800, {}, true},
                      ErrorCase{"CallbackReportsError", 0, {{0, 0, 1ms}, {5, 0, 1ms}, {0, 691, 1ms}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VpnDial, NoFinalStateInTimeIsHungUpAndLaterStatesAreNotShown) {
    FakeVpnSystem fake;
    // The first state comes at about 1 ms, the time-out at 50 ms and the connected state only at
    // about 300 ms, well after the dial was given up.
    fake.setScript({{0, 0, 1ms}, {8192, 0, 300ms}});
    Recorder rec;
    DialEnv env = rec.env();
    env.dialTimeout = 50ms;
    VpnDialer dialer = testDialer();
    DialRun run(fake, dialer, env);
    ASSERT_TRUE(run.finished());
    const auto sentAtTimeOut = rec.sent();
    ASSERT_EQ(sentAtTimeOut.size(), 3u);
    EXPECT_EQ(sentAtTimeOut[1], std::make_pair(kMsgConnectBack, std::u16string(u"连接超时...")));
    EXPECT_EQ(sentAtTimeOut[2], std::make_pair(kMsgConnectFailed, std::u16string(u"连接超时...")));
    EXPECT_EQ(fake.record().hangUps, std::vector<ConnectionHandle>{dialer.handle});
    // Without this wait the comparison below could pass before the late state had even been
    // delivered. The callback drops it because the time-out marked the dial abandoned.
    ASSERT_TRUE(fake.waitScriptDone());
    EXPECT_EQ(rec.sent(), sentAtTimeOut) << "the late success of an abandoned dial stays unseen";
}

// A callback that is half-way through reporting when the time-out comes: its report
// finishes first, and then either the time-out is shown last or, when the callback
// reported the end, the time-out is not shown at all. Never a state after "连接超时..."
// and never two 2125.
TEST(VpnDial, TimeOutDuringACallbackNeverShowsALateStateOrASecondFailure) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::vector<std::pair<unsigned, std::u16string>> expected;
    };
    const std::vector<Case> cases = {
        {"StateWhileTimingOut",
         {{0, 0, 1ms}, {2, 0, 1ms}},
         {{kMsgConnectBack, u"正在打开端口..."}, {kMsgConnectBack, u"正在连接设备..."},
          {kMsgConnectBack, u"连接超时..."}, {kMsgConnectFailed, u"连接超时..."}}},
        {"ErrorWhileTimingOut",
         {{0, 0, 1ms}, {0, 691, 1ms}},
         {{kMsgConnectBack, u"正在打开端口..."}, {kMsgConnectBack, u"Error:691"}, {kMsgConnectFailed, u"Error:691"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVpnSystem fake;
        fake.setScript(c.script);
        Recorder rec;
        DialEnv env = rec.env();
        env.dialTimeout = 100ms;
        // The second report stalls past the time-out (a window busy elsewhere).
        auto stall = [](auto inner) {
            return [inner](const auto& arg) {
                inner(arg);
                std::this_thread::sleep_for(400ms);
            };
        };
        const DialEnv plain = rec.env();
        env.setStatusText = [plain](const std::u16string& text) {
            plain.setStatusText(text);
            // The sleep comes after the text is set and before its message goes out, while the
            // callback holds the reporting lock. The time-out at 100 ms therefore waits for that
            // message, finds no final state and reports itself last.
            if (text == u"正在连接设备...") std::this_thread::sleep_for(400ms);
        };
        // Here the callback stalls before it has marked the dial failed, so at 100 ms the dial
        // thread still sees no end. Once it gets the reporting lock it finds the failure set and
        // only hangs up.
        env.appendErrorLine = stall(plain.appendErrorLine);
        VpnDialer dialer = testDialer();
        DialRun run(fake, dialer, env);
        ASSERT_TRUE(run.finished());
        ASSERT_TRUE(fake.waitScriptDone());
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(rec.sent(), c.expected);
    }
}

TEST(VpnDial, EntryNotWrittenRecordsItAndSendsNothing) {
    // The first round fails the write of the entry, the second that of the dial parameters. Both
    // end before the system is asked to dial, so dial() can run on the test's own thread without
    // blocking.
    for (int which = 0; which < 2; ++which) {
        FakeVpnSystem fake;
        (which == 0 ? fake.writeEntryResult : fake.writeDialParamsResult) = 87;
        Recorder rec;
        VpnDialer dialer = testDialer();
        dial(fake, dialer, rec.env());
        EXPECT_TRUE(rec.sent().empty());
        EXPECT_EQ(rec.errorLines, std::vector<std::string>{utf8ToAnsi("创建电话簿失败")});
        EXPECT_TRUE(fake.record().dials.empty());
        EXPECT_TRUE(dialer.params.password.empty());
    }
}

TEST(VpnDial, SystemThatCannotDialSaysSoAndFails) {
    // dial() asks for this reason before it writes or dials anything, and a text in reply ends it
    // there, with the text shown both as the status and as the failure.
    struct NoVpn : FakeVpnSystem {
        std::optional<std::u16string> unavailableReason(VpnProtocol) override { return u"本机没有 VPN 服务"; }
    } fake;
    Recorder rec;
    VpnDialer dialer = testDialer();
    dial(fake, dialer, rec.env());
    const std::vector<std::pair<unsigned, std::u16string>> expected = {
        {kMsgConnectBack, u"本机没有 VPN 服务"}, {kMsgConnectFailed, u"本机没有 VPN 服务"}};
    EXPECT_EQ(rec.sent(), expected);
    EXPECT_TRUE(fake.record().dials.empty());
}

TEST(VpnDial, UnknownStateKeepsTheTextAndStillShows) {
    FakeVpnSystem fake;
    fake.setScript({{2, 0, 1ms}, {4242, 0, 1ms}, {0, 720, 1ms}});
    Recorder rec;
    VpnDialer dialer = testDialer();
    DialRun run(fake, dialer, rec.env());
    ASSERT_TRUE(run.finished());
    const auto sent = rec.sent();
    ASSERT_GE(sent.size(), 2u);
    // The unknown state sets no text but still sends its message, so the previous state's text is
    // seen a second time.
    EXPECT_EQ(sent[1], std::make_pair(kMsgConnectBack, std::u16string(u"正在连接设备...")));
    EXPECT_EQ(rec.output.at(0), "Unknown Status = 4242\n");
}

TEST(VpnHangUp, WithoutADialLogsTheErrorAndStillReportsDisconnected) {
    FakeVpnSystem fake;
    fake.errorTexts[6] = u"句柄无效";
    Recorder rec;
    hangUp(fake, 0, rec.env());
    // hangUp() asks the system twice and keeps only the second result, so handle 0 is recorded
    // twice but gives one error line.
    EXPECT_EQ(fake.record().hangUps, (std::vector<ConnectionHandle>{0, 0}));
    EXPECT_EQ(rec.errorLines, std::vector<std::string>{"Error:6 " + utf8ToAnsi("句柄无效")});
    ASSERT_EQ(rec.sent().size(), 1u);
    EXPECT_EQ(rec.sent()[0].first, kMsgDisconnected);
}

TEST(VpnHangUp, EndsALiveDialWhoseThreadThenReturns) {
    FakeVpnSystem fake;
    fake.setScript({{8192, 0, 1ms}});
    Recorder rec;
    VpnDialer dialer = testDialer();
    DialRun run(fake, dialer, rec.env());
    ASSERT_TRUE(fake.waitScriptDone());
    ConnectionHandle handle = 0;
    // The script can be done before the dial thread has announced its handle, so this polls for up
    // to 1000 x 5 ms = 5 s. The lock is needed because that thread writes the list.
    for (int i = 0; i < 1000 && !handle; ++i) {
        {
            std::lock_guard g(rec.lock);
            if (!rec.handles.empty()) handle = rec.handles.front();
        }
        if (!handle) std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(handle, 0u);
    int killed = 0;
    DialEnv env = rec.env();
    env.killVpnHelpers = [&] { ++killed; };
    hangUp(fake, handle, env);
    // The hang-up reaches the waiting dial only through the system's notice of the disconnection,
    // which releases its last wait.
    EXPECT_TRUE(run.finished());
    EXPECT_EQ(killed, 1);
    // The second hang-up of the same handle finds it gone, as the system's does.
    EXPECT_EQ(rec.errorLines.size(), 1u);
    // The ending dial sends an empty status of its own; the message from hangUp(), sent after its
    // pause, is expected behind it.
    EXPECT_EQ(rec.sent().back().first, kMsgDisconnected);
}

}  // namespace
}  // namespace norvela::vpn
