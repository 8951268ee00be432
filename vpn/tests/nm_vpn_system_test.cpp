// The NetworkManager side of the dial against python-dbusmock's NetworkManager on a
// private bus: profile, secret agent, status texts in order, hang-up, drop, failures.
#include "vpn/linux/nm_vpn_system.h"

#include "common/text_codec.h"
#include "dial_recorder.h"
#include "nm_mock.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>

#include <gtest/gtest.h>

#include <thread>

namespace norvela::vpn {
namespace {

using testing::NmMock;
using SettingsMap = QMap<QString, QVariantMap>;
using StringMap = QMap<QString, QString>;

const std::u16string kPassword = u"Nv-vip-2026";

// Polls every 5 ms on the calling thread and runs no Qt event loop. The condition is tested before
// the clock, so it is tried at least once even with a zero limit.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Gives each test its own bus, mock and NmVpnSystem, so profiles and scripts never leak from one
// test to the next. The helpers reach the mock from both sides: setScript() decides what the next
// dial will see, and profiles() reads back what the dial wrote.
class NmVpnSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_mock = std::make_unique<NmMock>();
        // A machine without dbus-daemon or python-dbusmock skips the test rather than failing it.
        // The skip leaves SetUp() here, so m_system is still null when TearDown() runs.
        if (m_mock->busAddress().isEmpty()) GTEST_SKIP() << "no private bus with the mock: " << m_mock->error().toStdString();
        m_system = std::make_unique<NmVpnSystem>(m_mock->busAddress(), m_mock->pluginDir());
        // The mock compares the secret it receives with this one; a different value makes the dial
        // fail with a login error, as WrongPasswordFailsWithTheLoginReason shows.
        m_mock->callMock(QStringLiteral("SetExpectedPassword"), {QString::fromStdU16String(kPassword)});
    }
    void TearDown() override {
        // The system is released before the mock, while the bus it was given still exists.
        m_system.reset();
        m_mock.reset();
    }

    VpnDialer dialer(VpnProtocol protocol = VpnProtocol::L2tp) {
        return createDialer("tovasker_connect", "127.0.1.1", "demo_vip", SecretAnsi(wideToAnsi(kPassword)), protocol);
    }
    // The list is flat, three numbers to a step, of which the first is the connection state and
    // the second the reason. {1, 0, 5, 6, 8, 5} is thus two steps: state 1 with reason 0, then
    // state 6 with reason 8.
    void setScript(std::initializer_list<unsigned> flat) {
        // A typed list of uint travels as a D-Bus array of unsigned integers; a QVariantList would
        // be sent as an array of variants.
        QList<uint> steps(flat.begin(), flat.end());
        m_mock->callMock(QStringLiteral("SetVpnScript"), {QVariant::fromValue(steps)});
    }
    // The profiles NetworkManager holds: path -> settings.
    std::map<QString, SettingsMap> profiles() {
        // QtDBus can only unpack these nested maps once their types are registered. Registering
        // again on a later call does no harm.
        qDBusRegisterMetaType<StringMap>();
        qDBusRegisterMetaType<SettingsMap>();
        std::map<QString, SettingsMap> result;
        QDBusConnection bus = QDBusConnection::connectToBus(m_mock->busAddress(), QStringLiteral("test-reader"));
        QDBusReply<QList<QDBusObjectPath>> list = bus.call(QDBusMessage::createMethodCall(
            "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/Settings",
            "org.freedesktop.NetworkManager.Settings", "ListConnections"));
        // A failed call yields an empty list here, so an empty result can mean no profiles or no
        // answer.
        for (const auto& p : list.value()) {
            QDBusReply<SettingsMap> s = bus.call(QDBusMessage::createMethodCall(
                "org.freedesktop.NetworkManager", p.path(), "org.freedesktop.NetworkManager.Settings.Connection", "GetSettings"));
            result[p.path()] = s.value();
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("test-reader"));
        return result;
    }
    static StringMap vpnData(const SettingsMap& s) {
        // The inner map arrives as a still packed QDBusArgument inside a variant, so it needs
        // qdbus_cast; a missing entry gives an empty map.
        return qdbus_cast<StringMap>(s.value("vpn").value("data"));
    }

    std::unique_ptr<NmMock> m_mock;
    std::unique_ptr<NmVpnSystem> m_system;
};

// The full course of a good dial: messages in exact order, one secret handed over, the stored
// profile, then the hang-up from a second recorder, which keeps its messages apart from those of
// the dial.
TEST_F(NmVpnSystemTest, ConnectShowsTheStatesInOrderThenDisconnects) {
    Recorder rec;
    VpnDialer d = dialer();
    DialRun run(*m_system, d, rec.env());
    ASSERT_TRUE(waitFor([&] { return rec.hasSent(kMsgConnectSuccess); })) << "no 2124: " << rec.sent().size() << " " << (rec.errorLines.empty() ? "" : rec.errorLines[0]);
    const std::vector<std::pair<unsigned, std::u16string>> expected = {
        {kMsgConnectBack, u"正在打开端口..."},         {kMsgConnectBack, u"正在验证用户名和密码..."},
        {kMsgConnectBack, u"正在连接设备..."},         {kMsgConnectBack, u"注册上网..."},
        {kMsgConnectBack, u"连接成功"},                {kMsgConnectSuccess, u"连接成功"}};
    EXPECT_EQ(rec.sent(), expected);
    // Exactly one entry is expected, so a second request for the password would fail the test too.
    EXPECT_EQ(m_mock->callMock("ReceivedSecrets").value(0).toStringList(), QStringList{QString::fromStdU16String(kPassword)})
        << "the secret agent handed the password over";
    EXPECT_TRUE(d.params.password.empty());

    // The profile: server, user, the password not saved and nowhere in it.
    const auto all = profiles();
    ASSERT_EQ(all.size(), 1u);
    const SettingsMap& s = all.begin()->second;
    EXPECT_EQ(s.value("connection").value("id").toString(), "tovasker_connect");
    EXPECT_EQ(s.value("vpn").value("service-type").toString(), "org.freedesktop.NetworkManager.l2tp");
    const StringMap data = vpnData(s);
    EXPECT_EQ(data.value("gateway"), "127.0.1.1");
    EXPECT_EQ(data.value("user"), "demo_vip");
    // In NetworkManager's secret flags 2 means "not saved": the password has to be asked of an
    // agent each time.
    EXPECT_EQ(data.value("password-flags"), "2");
    EXPECT_EQ(data.value("ipsec-enabled"), "no");
    for (auto it = data.begin(); it != data.end(); ++it)
        EXPECT_NE(it.value(), QString::fromStdU16String(kPassword)) << it.key().toStdString();
    EXPECT_FALSE(s.value("vpn").contains("secrets"));

    // The dial thread must outlive the success message, since it also watches the connection and
    // reports its end.
    EXPECT_FALSE(run.finished(20ms));
    Recorder hang;
    DialEnv env = hang.env();
    hangUp(*m_system, d.handle, env);
    ASSERT_TRUE(run.finished()) << "the dial thread ends with the connection";
    // The dropped line (empty) may come just after the dial thread ended.
    EXPECT_TRUE(waitFor([&] { return rec.sent().back() == std::make_pair(kMsgConnectBack, std::u16string()); }));
    EXPECT_TRUE(hang.errorLines.empty()) << hang.errorLines.front();
    EXPECT_EQ(hang.sent().back().first, kMsgDisconnected);
}

// Both passes use the same mock, so the count of one profile in the second pass proves that PPTP
// replaced the L2TP entry instead of adding another.
TEST_F(NmVpnSystemTest, EveryDialRewritesTheOneProfileWithTheModeOfTheMoment) {
    setScript({1, 0, 5, 6, 8, 5});  // PREPARE, then FAILED: service start failed
    for (VpnProtocol protocol : {VpnProtocol::L2tp, VpnProtocol::Pptp}) {
        Recorder rec;
        VpnDialer d = dialer(protocol);
        DialRun run(*m_system, d, rec.env());
        ASSERT_TRUE(run.finished());
        // The 8 is the reason from the script's second step, passed through to the message
        // unchanged.
        EXPECT_EQ(rec.sent().back(), std::make_pair(kMsgConnectFailed, std::u16string(u"Error:8")));
        EXPECT_EQ(rec.errorLines, std::vector<std::string>{"Error:8 " + utf8ToAnsi("VPN 服务启动失败")});
        const auto all = profiles();
        ASSERT_EQ(all.size(), 1u);
        const SettingsMap& s = all.begin()->second;
        EXPECT_EQ(s.value("vpn").value("service-type").toString(), NmVpnSystem::serviceType(protocol));
        const StringMap data = vpnData(s);
        // A key that is not in the map gives a null QString, which equals "", so for L2TP this
        // accepts a profile without the key.
        EXPECT_EQ(data.value("require-mppe"), protocol == VpnProtocol::Pptp ? "yes" : "");
    }
}

TEST_F(NmVpnSystemTest, WrongPasswordFailsWithTheLoginReason) {
    // Replaces the password that SetUp() gave the mock, while dialer() goes on using the old one.
    m_mock->callMock(QStringLiteral("SetExpectedPassword"), {QStringLiteral("another")});
    Recorder rec;
    VpnDialer d = dialer();
    DialRun run(*m_system, d, rec.env());
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(rec.sent().back(), std::make_pair(kMsgConnectFailed, std::u16string(u"Error:10")));
    EXPECT_EQ(rec.errorLines, std::vector<std::string>{"Error:10 " + utf8ToAnsi("登录失败")});
}

// Reason 0 must not be taken for "no error": the state alone decides that the dial failed, and the
// 0 only picks the text.
TEST_F(NmVpnSystemTest, FailedWithoutAReasonIsStillAFailure) {
    setScript({1, 0, 5, 6, 0, 5});  // PREPARE, then FAILED with reason 0 (unknown)
    Recorder rec;
    VpnDialer d = dialer();
    DialRun run(*m_system, d, rec.env());
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(rec.sent().back(), std::make_pair(kMsgConnectFailed, std::u16string(u"Error:0")));
    EXPECT_EQ(rec.errorLines, std::vector<std::string>{"Error:0 " + utf8ToAnsi("未知原因")});
}

// NetworkManager restarted between two clicks forgets our secret agent: the next dial
// registers it again and connects.
TEST_F(NmVpnSystemTest, RestartedNetworkManagerIsFoundAgainAtTheNextDial) {
    // Round 0 makes the system connect and register its agent; round 1 uses the same NmVpnSystem
    // after the restart, so anything it kept from round 0 is stale.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            ASSERT_TRUE(m_mock->restartManager()) << m_mock->error().toStdString();
            // The restarted mock is a new process and has to be told the expected password again.
            m_mock->callMock(QStringLiteral("SetExpectedPassword"), {QString::fromStdU16String(kPassword)});
        }
        Recorder rec;
        VpnDialer d = dialer();
        DialRun run(*m_system, d, rec.env());
        // Waiting for either outcome lets a failed dial show its error line at once instead of
        // running into the time limit.
        ASSERT_TRUE(waitFor([&] { return rec.hasSent(kMsgConnectSuccess) || rec.hasSent(kMsgConnectFailed); }));
        EXPECT_TRUE(rec.hasSent(kMsgConnectSuccess)) << (rec.errorLines.empty() ? "" : rec.errorLines[0]);
        Recorder hang;
        hangUp(*m_system, d.handle, hang.env());
        ASSERT_TRUE(run.finished());
    }
}

// No bus at the first click (the system bus not up yet): the next click connects to it.
TEST(NmVpnSystemLateBus, BusMissingAtTheFirstDialIsFoundAtTheNext) {
    // With startNow false the first argument has no effect; it is start() below that brings up the
    // manager, through its own default.
    NmMock late(true, false);
    NmVpnSystem system(late.plannedAddress(), late.pluginDir());
    Recorder first;
    VpnDialer d1 = createDialer("tovasker_connect", "127.0.1.1", "demo_vip", SecretAnsi(wideToAnsi(kPassword)), VpnProtocol::L2tp);
    // Called directly, so dial() has returned and its messages are complete before the checks
    // below.
    dial(system, d1, first.env());
    ASSERT_FALSE(first.sent().empty());
    EXPECT_EQ(first.sent().back(), std::make_pair(kMsgConnectFailed, std::u16string(u"本机未运行 NetworkManager")));

    if (!late.start()) GTEST_SKIP() << "no private bus with the mock: " << late.error().toStdString();
    late.callMock(QStringLiteral("SetExpectedPassword"), {QString::fromStdU16String(kPassword)});
    Recorder second;
    VpnDialer d2 = createDialer("tovasker_connect", "127.0.1.1", "demo_vip", SecretAnsi(wideToAnsi(kPassword)), VpnProtocol::L2tp);
    // The same system object is used as for the failed dial, so it has to try the bus again and
    // not remember the first failure.
    DialRun run(system, d2, second.env());
    ASSERT_TRUE(waitFor([&] { return second.hasSent(kMsgConnectSuccess) || second.hasSent(kMsgConnectFailed); }));
    EXPECT_TRUE(second.hasSent(kMsgConnectSuccess)) << (second.errorLines.empty() ? "" : second.errorLines[0]);
    Recorder hang;
    hangUp(system, d2.handle, hang.env());
    ASSERT_TRUE(run.finished());
}

TEST_F(NmVpnSystemTest, ConnectionThatDropsEndsTheDialWithAnEmptyLine) {
    Recorder rec;
    VpnDialer d = dialer();
    DialRun run(*m_system, d, rec.env());
    ASSERT_TRUE(waitFor([&] { return rec.hasSent(kMsgConnectSuccess); }));
    m_mock->callMock(QStringLiteral("DropVpn"));
    ASSERT_TRUE(run.finished());
    // The dropped line (empty) may come just after the dial thread ended.
    EXPECT_TRUE(waitFor([&] { return rec.sent().back() == std::make_pair(kMsgConnectBack, std::u16string()); }));
    // A drop after success is not a failed dial: only the empty line is sent.
    EXPECT_FALSE(rec.hasSent(kMsgConnectFailed));
}

TEST_F(NmVpnSystemTest, NoFinalStateIsHungUpAfterTheTimeOut) {
    setScript({1, 0, 5, 3, 0, 5});  // PREPARE, CONNECT, then nothing
    Recorder rec;
    DialEnv env = rec.env();
    // The script never reaches a final state, so only this limit can end the dial; it is shortened
    // to keep the test quick.
    env.dialTimeout = 300ms;
    VpnDialer d = dialer();
    DialRun run(*m_system, d, env);
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(rec.sent().back(), std::make_pair(kMsgConnectFailed, std::u16string(u"连接超时...")));
    // Hung up: nothing stays active.
    EXPECT_EQ(m_system->hangUp(d.handle), 0u);
}

// Two separate causes, each with its own text: a missing plug-in description on a complete mock,
// then a bus on which nobody owns NetworkManager's name.
TEST_F(NmVpnSystemTest, MissingPluginOrServiceIsSaidInPlainWords) {
    Recorder rec;
    VpnDialer d = dialer(VpnProtocol::Ikev2);  // the mock's machine has no strongSwan plug-in
    dial(*m_system, d, rec.env());
    ASSERT_EQ(rec.sent().size(), 2u);
    EXPECT_EQ(rec.sent()[1].first, kMsgConnectFailed);
    EXPECT_EQ(rec.sent()[1].second, u"缺少 IKEv2 VPN 插件");
    // The plug-in is checked before a profile is written, so a refused dial leaves nothing behind.
    EXPECT_TRUE(profiles().empty());

    NmMock bare(false);
    ASSERT_FALSE(bare.busAddress().isEmpty());
    // The plug-in folder comes from the full mock and holds the L2TP file, so the missing service
    // is the one thing that can stop this dial.
    NmVpnSystem without(bare.busAddress(), m_mock->pluginDir());
    Recorder rec2;
    VpnDialer d2 = dialer();
    dial(without, d2, rec2.env());
    ASSERT_EQ(rec2.sent().size(), 2u);
    EXPECT_EQ(rec2.sent()[1].second, u"本机未运行 NetworkManager");
    // The password is cleared on the failure path as well, not only after a successful dial.
    EXPECT_TRUE(d2.params.password.empty());
}

// An empty server ends the dial before its first status message, so the error line is the sole
// output.
TEST_F(NmVpnSystemTest, EmptyServerWritesNoEntry) {
    Recorder rec;
    VpnDialer d = createDialer("tovasker_connect", "", "demo_vip", SecretAnsi(std::string_view("x")), VpnProtocol::L2tp);
    dial(*m_system, d, rec.env());
    EXPECT_TRUE(rec.sent().empty());
    EXPECT_EQ(rec.errorLines, std::vector<std::string>{utf8ToAnsi("创建电话簿失败")});
}

// Handle 0 stands for no dial. The error is logged, yet the disconnected message still follows, so
// a receiver waiting for it is not left hanging.
TEST_F(NmVpnSystemTest, HangUpWithoutADialReportsTheError) {
    Recorder rec;
    hangUp(*m_system, 0, rec.env());
    EXPECT_EQ(rec.errorLines, std::vector<std::string>{"Error:1000 " + utf8ToAnsi("没有这个连接")});
    EXPECT_EQ(rec.sent().back().first, kMsgDisconnected);
}

}  // namespace
}  // namespace norvela::vpn
