// The connection controller against the development service (account check, usage
// records) with the scripted VPN system in place of the operating system's.
#include "app/client_state.h"
#include "app/message_bus.h"
#include "common/text_codec.h"
#include "engine/process_entry.h"
#include "platform/platform.h"
#include "service/endpoints.h"
#include "ui/kit/item_model.h"
#include "ui/tests/support/feature_test_support.h"
#include "ui/main/window_messages.h"
#include "vpn/fake_vpn_system.h"
#include "vpn/usage_record.h"
#include "vpn/vpn_connection.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QTreeView>

#include <gtest/gtest.h>

namespace norvela::testing {
namespace {

using namespace std::chrono_literals;
using Step = vpn::FakeVpnSystem::Step;

// Runs the window's connect, disconnect and sign-out paths with a scripted VPN system, so each
// outcome of a dial can be chosen by the test. A test drives the window by clicks and reads the
// result from two sides: the texts gathered in shown, and the entries, dials and hang-ups recorded
// by m_fake. The client state and the VPN settings are global, so they are put back around each
// test. A dial runs on its own thread, so results are waited for, and a new click counts only once
// the previous dial's thread has ended.
class ConnectionTest : public DevServiceSuite {
protected:
    void SetUp() override
    {
        m_fake = std::make_shared<vpn::FakeVpnSystem>();
        vpn::setSystemVpn(m_fake);
        // The first value is how long a dial may go without a final state: the time-out case below
        // cuts it to 200 ms to get the time-out text quickly.
        vpn::setDialTimings({10s, 50ms});
        ClientState::instance().vpnServer.clear();
        ClientState::instance().connectMode = "0";
        {
            // The dialer is shared state guarded by vpnLock. Emptying it makes the handle 0 again,
            // which the disconnect test without a connection relies on.
            auto& st = ClientState::instance();
            std::lock_guard guard(st.vpnLock);
            st.vpnDialer = {};
        }
    }
    void TearDown() override
    {
        // A connected dial's thread ends with its connection; the next test's first click
        // would be refused while it lives.
        m_fake->drop();
        // The wait comes before the fake is taken away, so no dial is still running when the VPN
        // system changes. It is an EXPECT so that the two restoring calls below run even when the
        // wait fails.
        EXPECT_TRUE(waitUntil([] { return !vpn::connectInProgress(); }, 15000));
        vpn::setSystemVpn(nullptr);
        vpn::setDialTimings({});
    }

    // Every status text the window showed, in order: the bus handler is wrapped so
    // each 3027 and 2034 is seen right after the window handled it.
    void watchStatus(CLoginDlg& dlg)
    {
        // The message goes to the window first, since the label holds the new text only after
        // that. The handler refers to the dialog and this fixture, so it is of use only while both
        // live.
        MessageBus::instance().setHandler([this, &dlg](unsigned m, std::uintptr_t w, std::intptr_t l) {
            const std::intptr_t r = dlg.dispatchMessage(m, w, l);
            if (m == wm::kMsgConnectBack || m == wm::kMsgDisconnected) shown << labelText(dlg, "ID_ErrorText");
            // The two outcome messages are recorded as markers instead of label texts, which fixes
            // their place in the sequence and gives the tests something definite to wait for.
            if (m == wm::kMsgConnectSuccess) shown << QStringLiteral("<2124>");
            if (m == wm::kMsgConnectFailed) shown << QStringLiteral("<2125>");
            return r;
        });
    }
    static void useLines(CLoginDlg& dlg, std::vector<std::string> lines)
    {
        // The window asks this service for its committed lines, so replacing it changes what the
        // next connect sees. The list is captured by value and does not depend on the caller's
        // vector.
        const_cast<LoginDlgServices&>(dlg.services()).committedLineAddresses = [lines] { return lines; };
    }

    // The fixture keeps its own share, so a test can change the script, drop the connection and
    // read the record while the VPN layer uses the same object.
    std::shared_ptr<vpn::FakeVpnSystem> m_fake;
    // Grows until a test clears it. Without a clear between two dials, a wait for a marker would
    // be met at once by the one left from the earlier dial.
    QStringList shown;
};

TEST_F(ConnectionTest, ConnectShowsEveryStepThenDisconnectEndsWithDisconnected)
{
    WindowUnderTest w(*s_service);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    useLines(w.dlg(), {"127.0.1.1", "127.0.1.2"});
    watchStatus(w.dlg());
    // Each step is a state, an error and a delay. State 8192 is the one that ends the dial as
    // connected; the states before it each produce one progress text.
    m_fake->setScript({{0, 0, 5ms}, {2, 0, 5ms}, {5, 0, 5ms}, {21, 0, 5ms}, {8192, 0, 5ms}});

    click(w.dlg(), "ID_ChangeIP");
    ASSERT_TRUE(waitUntil([&] { return shown.contains(QStringLiteral("<2124>")); }, 10000)) << shown.join('|').toStdString();
    const QStringList expected = {"正在验证账户...", "账户验证成功,正在连接...", "正在打开端口...", "正在连接设备...",
                                  "正在验证用户名和密码...", "注册上网...", "连接成功", "<2124>"};
    // The whole list is compared, so a missing, repeated or reordered text fails. The first two
    // texts come from the account check, before any scripted step: state 0 gives the third, and
    // 8192 gives the last one before the marker.
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(w->elements().isVisible(QStringLiteral("ID_EleTextIP")));

    const auto r = m_fake->record();
    ASSERT_EQ(r.dials.size(), 1u);
    EXPECT_EQ(r.dials[0].entryName, u"tovasker_connect");
    EXPECT_EQ(r.dials[0].phoneNumber, u"127.0.1.1") << "no row selected: the first committed line";
    EXPECT_EQ(r.dials[0].userName, u"demo_vip");
    EXPECT_EQ(r.dials[0].password, u"Nv-vip-2026");
    EXPECT_EQ(r.entries.at(0).protocol, vpn::VpnProtocol::L2tp);
    {
        auto& st = ClientState::instance();
        // Held only for this block, so the lock is free again before the disconnect below.
        std::lock_guard guard(st.vpnLock);
        EXPECT_EQ(st.vpnDialer.phoneNumber, u"127.0.1.1");
        EXPECT_NE(st.vpnDialer.handle, 0u);
    }

    shown.clear();
    click(w.dlg(), "ID_UnConect");
    // Checked without waiting, so the text must be there when the click returns. value(0) gives an
    // empty string for an empty list, which fails the check instead of reading out of range.
    EXPECT_EQ(shown.value(0), QStringLiteral("正在断开..."));
    ASSERT_TRUE(waitUntil([&] { return shown.contains(QStringLiteral("已断开")); }, 5000)) << shown.join('|').toStdString();
    // One disconnect click hangs up twice; the next test sees the same two calls with handle 0.
    EXPECT_EQ(m_fake->record().hangUps.size(), 2u);
}

TEST_F(ConnectionTest, DisconnectWithoutAConnectionStillEndsWithDisconnected)
{
    WindowUnderTest w(*s_service);
    watchStatus(w.dlg());
    // The error lines belong to the global client state and may hold lines of earlier tests, so
    // only growth from this count says anything.
    const auto linesBefore = ClientState::instance().errorLinesCopy().size();
    click(w.dlg(), "ID_UnConect");
    EXPECT_EQ(labelText(w.dlg(), "ID_ErrorText"), QStringLiteral("正在断开..."));
    ASSERT_TRUE(waitUntil([&] { return labelText(w.dlg(), "ID_ErrorText") == QStringLiteral("已断开"); }, 5000));
    EXPECT_EQ(m_fake->record().hangUps, (std::vector<vpn::ConnectionHandle>{0, 0}));
    const auto lines = ClientState::instance().errorLinesCopy();
    ASSERT_GT(lines.size(), linesBefore);
    // rfind with position 0 can match only at the start, so this is a prefix test: a line such as
    // Error:623 passes, one with the text further in does not.
    EXPECT_EQ(lines.back().rfind("Error:6", 0), 0u) << lines.back();
}

TEST_F(ConnectionTest, FailuresShowTheirTextAndEnd)
{
    WindowUnderTest w(*s_service);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    useLines(w.dlg(), {"127.0.1.1"});
    watchStatus(w.dlg());

    // The system refuses the dial.
    m_fake->dialResult = 623;
    click(w.dlg(), "ID_ChangeIP");
    ASSERT_TRUE(waitUntil([&] { return shown.contains(QStringLiteral("<2125>")); }, 10000));
    // Only the tail is compared, because the texts of the account check come before it.
    EXPECT_EQ(shown.mid(shown.size() - 2), (QStringList{"Error:623", "<2125>"}));

    // An error in the callback.
    shown.clear();
    // The refusal must be cleared first, or this dial would end with 623 before reaching the
    // scripted callback.
    m_fake->dialResult = 0;
    m_fake->setScript({{0, 0, 5ms}, {0, 691, 5ms}});
    click(w.dlg(), "ID_ChangeIP");
    ASSERT_TRUE(waitUntil([&] { return shown.contains(QStringLiteral("<2125>")); }, 10000));
    // The step before the error is still shown: state 0 gives its text, then 691 ends the dial.
    EXPECT_EQ(shown.mid(shown.size() - 3), (QStringList{"正在打开端口...", "Error:691", "<2125>"}));

    // No final state in time (a short time-out stands in for the 15 s).
    shown.clear();
    vpn::setDialTimings({200ms, 50ms});
    // The script stops after state 0, so neither success nor an error arrives and only the
    // time-out can end the dial.
    m_fake->setScript({{0, 0, 5ms}});
    click(w.dlg(), "ID_ChangeIP");
    ASSERT_TRUE(waitUntil([&] { return shown.contains(QStringLiteral("<2125>")); }, 10000));
    EXPECT_EQ(shown.mid(shown.size() - 2), (QStringList{"连接超时...", "<2125>"}));
}

TEST_F(ConnectionTest, ModeSwitchDuringADialAffectsOnlyTheNext)
{
    WindowUnderTest w(*s_service);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    useLines(w.dlg(), {"127.0.1.1"});
    watchStatus(w.dlg());
    // The 300 ms before the connected state leave room to switch the mode while the dial is
    // running.
    m_fake->setScript({{0, 0, 5ms}, {8192, 0, 300ms}});
    click(w.dlg(), "ID_ChangeIP");
    // Once the dial is recorded, its entry has been written with the old mode, so the switch below
    // can affect only a later one.
    ASSERT_TRUE(waitUntil([&] { return !m_fake->record().dials.empty(); }, 10000));
    click(w.dlg(), "ID_RadPPTP");
    EXPECT_EQ(ClientState::instance().connectMode, "1");
    ASSERT_TRUE(waitUntil([&] { return shown.contains(QStringLiteral("<2124>")); }, 10000));
    m_fake->drop();
    // The second click would be refused while the first dial's thread lives, so its end is awaited
    // after the drop.
    ASSERT_TRUE(waitUntil([] { return !vpn::connectInProgress(); }, 5000));

    shown.clear();
    click(w.dlg(), "ID_ChangeIP");
    ASSERT_TRUE(waitUntil([&] { return shown.contains(QStringLiteral("<2124>")); }, 10000));
    const auto r = m_fake->record();
    // Each connect writes the entry again: the first as L2TP, the second as PPTP after the switch
    // to mode 1.
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].protocol, vpn::VpnProtocol::L2tp);
    EXPECT_EQ(r.entries[1].protocol, vpn::VpnProtocol::Pptp);
    EXPECT_EQ(r.entries[0].entryName, r.entries[1].entryName) << "the same entry, overwritten";
}

TEST_F(ConnectionTest, ServerIsTheCommittedLineOfTheSelectedProcess)
{
    WindowUnderTest w(*s_service);
    watchStatus(w.dlg());
    auto& st = ClientState::instance();

    // No committed line: the user is asked to choose one and nothing is dialled.
    useLines(w.dlg(), {});
    w->connectStep();
    EXPECT_EQ(labelText(w.dlg(), "ID_ErrorText"), QStringLiteral("请先选择线路,再连接"));
    // Not even an entry is written, so the missing line stops the connect before the VPN system is
    // touched.
    EXPECT_TRUE(m_fake->record().entries.empty());

    useLines(w.dlg(), {"127.0.1.1", "127.0.1.2"});
    ProcessEntry game;
    game.pid = 4242;
    game.name = "game.exe";
    game.ip = "127.0.1.2";
    w->onProcessAdded(game, false);
    auto* table = w->elementAs<QTreeView>(QStringLiteral("ID_List_Line"));
    ASSERT_TRUE(table);
    table->setCurrentIndex(table->model()->index(0, 0));
    EXPECT_EQ(st.vpnServer, "127.0.1.2") << "the line the selected process goes out through";

    ProcessEntry other = game;
    other.pid = 4343;
    other.ip = "127.0.9.9";  // not a committed line
    w->onProcessAdded(other, false);
    table->setCurrentIndex(table->model()->index(1, 0));
    EXPECT_EQ(st.vpnServer, "127.0.1.1");
    w->OnListSelectChange_Line({});
    EXPECT_EQ(st.vpnServer, "127.0.1.1") << "no row: the first committed line";
}

// The server is worked out at each click from the lines committed at that moment, and the
// big label shows the dialled line (masked as the line page shows it) only while connected.
TEST_F(ConnectionTest, EachClickDialsTheLineCommittedNowAndTheLabelShowsIt)
{
    WindowUnderTest w(*s_service);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    watchStatus(w.dlg());
    m_fake->setScript({{0, 0, 5ms}, {8192, 0, 5ms}});
    EXPECT_EQ(labelText(w.dlg(), "ID_EleTextIP"), QStringLiteral("未连接"));

    const std::vector<std::pair<std::string, QString>> rounds = {{"127.0.1.1", "127.**.**.1"},
                                                                 {"127.0.2.1", "127.**.**.1"},
                                                                 {"127.0.3.1", "127.**.**.1"}};
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        SCOPED_TRACE(rounds[i].first);
        useLines(w.dlg(), {rounds[i].first});
        shown.clear();
        click(w.dlg(), "ID_ChangeIP");
        ASSERT_TRUE(waitUntil([&] { return shown.contains(QStringLiteral("<2124>")); }, 10000)) << shown.join('|').toStdString();
        const auto r = m_fake->record();
        // The record is not reset between rounds, so round i must leave i + 1 dials.
        ASSERT_EQ(r.dials.size(), i + 1);
        EXPECT_EQ(r.dials.back().phoneNumber, ansiToWide(rounds[i].first));
        EXPECT_EQ(labelText(w.dlg(), "ID_EleTextIP"), rounds[i].second);
        // The first round ends by a dropped line, the others by the user's disconnect; both ways
        // must reset the label and let the dial's thread finish before the next click.
        if (i == 0) {
            m_fake->drop();  // the line drops: the dial's empty state
            ASSERT_TRUE(waitUntil([&] { return labelText(w.dlg(), "ID_EleTextIP") == QStringLiteral("未连接"); }, 5000));
            ASSERT_TRUE(waitUntil([&] { return !vpn::connectInProgress(); }, 5000));
        } else {
            click(w.dlg(), "ID_UnConect");
            ASSERT_TRUE(waitUntil([&] { return shown.contains(QStringLiteral("已断开")); }, 5000));
            EXPECT_EQ(labelText(w.dlg(), "ID_EleTextIP"), QStringLiteral("未连接"));
            ASSERT_TRUE(waitUntil([&] { return !vpn::connectInProgress(); }, 5000));
        }
    }

    // The lines were all dropped since: nothing is dialled, the user is asked to choose.
    useLines(w.dlg(), {});
    shown.clear();
    click(w.dlg(), "ID_ChangeIP");
    ASSERT_TRUE(waitUntil([&] { return shown.contains(QStringLiteral("请先选择线路,再连接")); }, 10000));
    // The count is still that of the rounds, so the click without lines reached no dial.
    EXPECT_EQ(m_fake->record().dials.size(), rounds.size());

    // A failed dial leaves the label at "未连接".
    useLines(w.dlg(), {"127.0.1.1"});
    m_fake->setScript({{0, 0, 5ms}, {0, 691, 5ms}});
    shown.clear();
    click(w.dlg(), "ID_ChangeIP");
    ASSERT_TRUE(waitUntil([&] { return shown.contains(QStringLiteral("<2125>")); }, 10000));
    EXPECT_EQ(labelText(w.dlg(), "ID_EleTextIP"), QStringLiteral("未连接"));
}

// One dial at a time: clicks while a dial runs start nothing, and the one dial ends once.
TEST_F(ConnectionTest, ClicksDuringADialAreRefused)
{
    WindowUnderTest w(*s_service);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    useLines(w.dlg(), {"127.0.1.1"});
    watchStatus(w.dlg());
    m_fake->setScript({{0, 0, 5ms}, {8192, 0, 600ms}});
    click(w.dlg(), "ID_ChangeIP");
    ASSERT_TRUE(waitUntil([&] { return !m_fake->record().dials.empty(); }, 10000));
    click(w.dlg(), "ID_ChangeIP");
    click(w.dlg(), "ID_ChangeIP");
    ASSERT_TRUE(waitUntil([&] { return shown.contains(QStringLiteral("<2124>")); }, 10000));
    // The predicate never holds, so this just lets 300 ms pass, time for the messages of a wrongly
    // started second dial to show up before the counts are checked.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(m_fake->record().dials.size(), 1u);
    EXPECT_EQ(shown.count(QStringLiteral("<2124>")), 1);
    // The account check text appears once, so a refused click stops before the check and not
    // merely before the dial.
    EXPECT_EQ(shown.count(QStringLiteral("正在验证账户...")), 1) << shown.join('|').toStdString();
}

TEST_F(ConnectionTest, RadioAtCreationShowsTheStoredMode)
{
    struct Case {
        std::string stored;
        bool l2tp, pptp;
        std::string after;
    };
    // An empty stored mode becomes 0 and selects L2TP. Modes 2 and 3 have neither of these two
    // buttons checked and must stay as stored.
    for (const Case& c : {Case{"", true, false, "0"}, Case{"0", true, false, "0"}, Case{"1", false, true, "1"},
                          Case{"2", false, false, "2"}, Case{"3", false, false, "3"}}) {
        SCOPED_TRACE(c.stored);
        // Set before the window is built, because the buttons take their state from it at
        // creation.
        ClientState::instance().connectMode = c.stored;
        WindowUnderTest w(*s_service);
        EXPECT_EQ(w->elementAs<QAbstractButton>(QStringLiteral("ID_Rad12pv"))->isChecked(), c.l2tp);
        EXPECT_EQ(w->elementAs<QAbstractButton>(QStringLiteral("ID_RadPPTP"))->isChecked(), c.pptp);
        EXPECT_EQ(ClientState::instance().connectMode, c.after);
    }
}

TEST_F(ConnectionTest, UsageRecordsReachTheServiceAtSignOut)
{
    WindowUnderTest w(*s_service);
    TipAnswerer tips(2);
    auto& services = const_cast<LoginDlgServices&>(w->services());
    int starts = 0;
    services.startUsageRecord = [&] {
        ++starts;
        vpn::UsageLog::instance().start();
    };
    services.stopUsageRecord = [] { vpn::UsageLog::instance().stop(); };
    // The user name is not passed in; it is read from the client state when the record is added,
    // so the record must be made while the user is still signed in.
    services.addUsageRecord = [](const std::string& name, const std::string& ip, const std::string& city,
                                 const std::string& carrier, std::int64_t start, std::int64_t gone) {
        vpn::UsageLog::instance().add(
            vpn::makeUsageRecord(ClientState::instance().userName, name, ip, city, carrier, start, gone));
    };
    vpn::UsageLog::instance().setSender([](const std::string& json) { sendUsageRecords(json); });

    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    ASSERT_TRUE(vpn::UsageLog::instance().timerRunning());
    services.startUsageRecord();  // as a second sign-in would
    // Two starts in all: one made by the sign-in, one by the call above. The second must leave the
    // timer running.
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(vpn::UsageLog::instance().timerRunning());

    ProcessEntry game;
    game.pid = 777;
    game.name = "ninety.exe";
    game.ip = "127.0.1.3";
    // The narrow texts of an entry are in the ANSI code page, so the UTF-8 literals are converted
    // first.
    game.city = utf8ToAnsi("广州");
    game.carrier = utf8ToAnsi("电信");
    game.startTime = platform::unixTime() - 90;
    w->onProcessAdded(game, false);
    // The record is made when the process goes, with its start time and the time it went; it then
    // waits in the log until sign-out.
    w->onProcessGone(game);
    EXPECT_EQ(vpn::UsageLog::instance().size(), 1u);

    click(w.dlg(), "ID_ExitLogin");
    EXPECT_FALSE(vpn::UsageLog::instance().timerRunning());
    // The service's own log is searched, so this covers the whole way from the sign-out click to
    // the arrival of the record.
    const QString line = s_service->waitForLog(QRegularExpression(QStringLiteral("usage record: (demo_vip ninety\\.exe .*)")), 8000);
    ASSERT_FALSE(line.isEmpty()) << s_service->log().toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("127.0.1.3 广州电信 begintime=%1").arg(game.startTime))) << line.toStdString();
    // A second or two may pass between the add and "now" in the test: 90 or just above.
    EXPECT_TRUE(line.contains(QStringLiteral("timeused=90")) || line.contains(QStringLiteral("timeused=91")))
        << line.toStdString();
    // The usage log is global and would otherwise keep this sender for later tests.
    vpn::UsageLog::instance().setSender({});
}

}  // namespace
}  // namespace norvela::testing

namespace norvela::testing {
namespace {

// A picture of the status line after a real click on this machine's own VPN system, for a
// person to look at. Runs only when NORVELA_SHOTS_DIR names a folder.
TEST(ConnectionScreenshots, ConnectWithTheSystemsOwnVpn)
{
    const QString dir = qEnvironmentVariable("NORVELA_SHOTS_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "NORVELA_SHOTS_DIR not set";
    // This test has no fixture, so it starts its own service process.
    DevServiceProcess service;
    WindowUnderTest w(service);
    TipAnswerer tips(2);
    vpn::setSystemVpn(nullptr);  // the platform's own
    ClientState::instance().connectMode = "0";
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    const_cast<LoginDlgServices&>(w->services()).committedLineAddresses = [] {
        return std::vector<std::string>{"127.0.1.1"};
    };
    click(w.dlg(), "ID_ChangeIP");
    // Waits until the label has moved past the two account check texts. Whatever comes next will
    // do, an error included, since the outcome depends on the machine.
    ASSERT_TRUE(waitUntil([&] {
        const QString t = labelText(w.dlg(), "ID_ErrorText");
        return !t.isEmpty() && t != QStringLiteral("正在验证账户...") && t != QStringLiteral("账户验证成功,正在连接...");
    }, 15000));
    waitUntil([] { return false; }, 300);
    w->timers().stop(1105);
    w->elements().setVisible(QStringLiteral("ID_ui_runpicbk"), false);
    // Handles the pending events, so the hidden element is gone from the window before it is
    // grabbed.
    QCoreApplication::processEvents();
    // save returns false when the picture can't be written, for example when the folder does not
    // exist, and the test then fails.
    EXPECT_TRUE(w->window()->grab().save(dir + QStringLiteral("/connection_status.png")));
}

}  // namespace
}  // namespace norvela::testing
