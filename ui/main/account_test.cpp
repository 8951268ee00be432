// Account area, web pages, the pay page's script function, heartbeat and sign-out.
#include "app/client_state.h"
#include "app/debug_log.h"
#include "common/text_codec.h"
#include "service/endpoints.h"
#include "service/request_worker.h"
#include "ui/tests/support/feature_test_support.h"
#include "ui/main/pay_helper_user.h"
#include "ui/main/pay_process_view.h"
#include "ui/main/pay_view_protocol.h"
#include "ui/main/signin_flow.h"
#include "ui/main/window_messages.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pwd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <set>

#include <sys/types.h>
#include <unistd.h>

namespace norvela::testing {
namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name), m_had(qEnvironmentVariableIsSet(name))
    {
        m_old = qgetenv(name);
        if (value) qputenv(name, value);
        else qunsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_had) qputenv(m_name, m_old);
        else qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// The user the pay page's helper runs as when these tests run as root (as in CI): an
// unprivileged one, as if the client had been started through sudo by them. The helper
// never shows web content as root.
constexpr const char* kHelperTestUid = "65534";

class AccountTest : public DevServiceSuite {
protected:
    ScopedEnv m_sudoUid{"SUDO_UID", ::geteuid() == 0 ? kHelperTestUid : nullptr};
    ScopedEnv m_sudoGid{"SUDO_GID", ::geteuid() == 0 ? kHelperTestUid : nullptr};
    ScopedEnv m_pkexecUid{"PKEXEC_UID", nullptr};
};

// A worker's result: its text is in the ANSI code page, as the worker delivers it.
std::uintptr_t resultWith(const std::string& utf8Text, std::int32_t tag2 = 0)
{
    auto result = std::make_unique<RequestResult>();
    result->text = utf8ToAnsi(utf8Text);
    result->tag2 = tag2;
    return reinterpret_cast<std::uintptr_t>(result.release());
}

TEST(NewWindowRule, TargetFrameDecides)
{
    EXPECT_EQ(newWindowAction(QStringLiteral("_self")), NewWindowAction::SameView);
    EXPECT_EQ(newWindowAction(QString()), NewWindowAction::Browser);
    EXPECT_EQ(newWindowAction(QStringLiteral("_blank")), NewWindowAction::Browser);
    EXPECT_EQ(newWindowAction(QStringLiteral("_parent")), NewWindowAction::Nothing);
    EXPECT_EQ(newWindowAction(QStringLiteral("payframe")), NewWindowAction::Nothing);

    // The bridge serves pages of the pay address's origin only; "_self" loads web addresses only.
    const QUrl pay(QStringLiteral("http://127.0.0.1:18080/pages/alipay?session_id=S"));
    EXPECT_TRUE(sameOrigin(QUrl(QStringLiteral("http://127.0.0.1:18080/pages/other")), pay));
    EXPECT_TRUE(sameOrigin(QUrl(QStringLiteral("HTTP://127.0.0.1:18080/")), pay));
    EXPECT_FALSE(sameOrigin(QUrl(QStringLiteral("http://127.0.0.1:18081/pages/alipay")), pay));
    EXPECT_FALSE(sameOrigin(QUrl(QStringLiteral("https://127.0.0.1:18080/pages/alipay")), pay));
    EXPECT_FALSE(sameOrigin(QUrl(QStringLiteral("http://localhost:18080/pages/alipay")), pay));
    EXPECT_FALSE(sameOrigin(QUrl(QStringLiteral("file:///tmp/x.html")), QUrl(QStringLiteral("file:///tmp/x.html"))));
    EXPECT_FALSE(sameOrigin(QUrl(QStringLiteral("about:blank")), pay));
    EXPECT_TRUE(sameOrigin(QUrl(QStringLiteral("https://pay.test/a")), QUrl(QStringLiteral("https://pay.test:443/b"))));
    EXPECT_TRUE(isViewableAddress(QUrl(QStringLiteral("https://pay.test/a"))));
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://pay.test/x", "data:text/html,hi", "http://"})
        EXPECT_FALSE(isViewableAddress(QUrl(QString::fromLatin1(bad)))) << bad;
}

struct AddressCase {
    QString address;
    bool opened;
    QString message;
};

class OpenInBrowser : public AccountTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(OpenInBrowser, OpensOnlyWebAddresses)
{
    WindowUnderTest w(*s_service);
    const AddressCase& c = GetParam();
    EXPECT_EQ(w->openInBrowser(c.address), c.opened);
    EXPECT_EQ(w.browserOpened.size(), c.opened ? 1 : 0);
    if (c.opened) {
        EXPECT_TRUE(w.messageBoxes.isEmpty());
    } else {
        ASSERT_EQ(w.messageBoxes.size(), 1);
        EXPECT_EQ(w.messageBoxes.front(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, OpenInBrowser,
    ::testing::Values(AddressCase{QStringLiteral("http://127.0.0.1:1/pages/pay?session_id=ab"), true, {}},
                      AddressCase{QStringLiteral("https://example.invalid/x"), true, {}},
                      AddressCase{QString(), false, QStringLiteral("地址不可为空")},
                      AddressCase{QStringLiteral("file:///etc/passwd"), false, QStringLiteral("跳转地址失败")},
                      AddressCase{QStringLiteral("/usr/bin/xterm"), false, QStringLiteral("跳转地址失败")},
                      AddressCase{QStringLiteral("javascript:alert(1)"), false, QStringLiteral("跳转地址失败")},
                      AddressCase{QStringLiteral("http://"), false, QStringLiteral("跳转地址失败")}));

// A page that calls alipay_Jump in a loop, reports "pay_status" over and over, or keeps
// asking for addresses that fail while the error box is open, gets a few through and no more.
TEST_F(AccountTest, PageCannotFloodTheDesktop)
{
    WindowUnderTest w(*s_service);
    auto& st = ClientState::instance();
    st.jsArg2 = u"alipay_Jump";
    for (int i = 0; i < 20; ++i) {
        st.jsArg1 = u"http://127.0.0.1:1/pages/alipay?n=" + ansiToWide(std::to_string(i));
        w->dispatchMessage(wm::kMsgJsbackJump, 0, 0);
    }
    EXPECT_EQ(w.browserOpened.size(), 3) << w.browserOpened.join(QLatin1Char(' ')).toStdString();

    const int loads = w->payPage().loads();
    st.jsArg1 = u"pay_status";
    st.jsArg2 = u"success";
    for (int i = 0; i < 20; ++i) w->dispatchMessage(wm::kMsgJsbackJump, 0, 0);
    EXPECT_EQ(w->payPage().loads(), loads + 2);

    // The box's own loop lets the page ask again: no second box inside the first.
    int nested = 0;
    w.onMessageBox = [&](const QString&) {
        if (++nested < 10) w->openInBrowser(QStringLiteral("javascript:alert(%1)").arg(nested));
    };
    EXPECT_FALSE(w->openInBrowser(QStringLiteral("javascript:alert(0)")));
    EXPECT_EQ(w.messageBoxes, QStringList{QStringLiteral("跳转地址失败")});
    EXPECT_FALSE(w->openInBrowser(QStringLiteral("javascript:alert(0)")));
    EXPECT_EQ(w.messageBoxes.size(), 2) << "the next failure after the box closed is shown";
}

TEST_F(AccountTest, JumpReplyWithAnEmptyUrlSaysTheAddressIsMissing)
{
    WindowUnderTest w(*s_service);
    w->OnJumpUrl_Success(resultWith(R"({"ret":0,"ret_data":{"url":""}})"), 0);
    ASSERT_EQ(w.messageBoxes.size(), 1);
    EXPECT_EQ(w.messageBoxes.front(), QStringLiteral("地址不可为空"));
    EXPECT_TRUE(w.browserOpened.isEmpty());
}

TEST_F(AccountTest, RefusedJumpShowsTheServiceMessage)
{
    WindowUnderTest w(*s_service);
    TipAnswerer tips(1);
    w->OnJumpUrl_Success(resultWith(R"({"ret":1,"msg":"请先登录"})"), 0);
    ASSERT_EQ(tips.texts.size(), 1);
    EXPECT_EQ(tips.texts.front(), QStringLiteral("请先登录"));
    w->OnJumpUrl_Success(resultWith("not json"), 0);
    EXPECT_EQ(tips.texts.size(), 1);
    EXPECT_TRUE(w.browserOpened.isEmpty());
}

TEST_F(AccountTest, WebPageButtonsAskTheServiceForTheAddress)
{
    WindowUnderTest w(*s_service);
    w->OnBtnVistHomepage(nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return w.browserOpened.size() == 1; }));
    EXPECT_TRUE(w.browserOpened.back().endsWith(QStringLiteral("/pages/index")));
    click(w.dlg(), "ID_Btn_Register");
    ASSERT_TRUE(waitUntil([&] { return w.browserOpened.size() == 2; }));
    EXPECT_TRUE(w.browserOpened.back().endsWith(QStringLiteral("/pages/register")));
}

TEST_F(AccountTest, RechargeWhileSignedOutShowsTheSignInOverlayAndSendsNothing)
{
    WindowUnderTest w(*s_service);
    setEditText(w.dlg(), "ID_PhoneNum", QStringLiteral("13800000000"));
    w->OnBtnCloseLoginWindow(nullptr, nullptr);
    const int before = s_service->log().count(QStringLiteral("jump_url"));
    click(w.dlg(), "ID_Btn_Recharge");
    EXPECT_TRUE(w->elements().isVisible(QStringLiteral("ID_Ele_BeforLogin")));
    EXPECT_TRUE(labelText(w.dlg(), "ID_PhoneNum").isEmpty());
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(s_service->log().count(QStringLiteral("jump_url")), before);
}

TEST_F(AccountTest, RechargeWhenSignedInOpensThePayAddressWithTheSession)
{
    WindowUnderTest w(*s_service);
    TipAnswerer tips(2);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    click(w.dlg(), "ID_Btn_Recharge");
    ASSERT_TRUE(waitUntil([&] { return !w.browserOpened.isEmpty(); }));
    EXPECT_TRUE(w.browserOpened.back().contains(
        QStringLiteral("/pages/pay?session_id=") + QString::fromStdString(ClientState::instance().sessionIdCopy())));
}

// "查看优惠套餐" asks for the pay address itself; it has nothing to do with the menu.
TEST_F(AccountTest, RechargePromptOpensThePayAddressAndLeavesTheMenuAlone)
{
    WindowUnderTest w(*s_service);
    TipAnswerer tips(2);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    tips.setAnswer(1);
    ASSERT_TRUE(w->m_menuClosed);
    w->showRechargePrompt();
    ASSERT_TRUE(waitUntil([&] { return !w.browserOpened.isEmpty(); }));
    EXPECT_TRUE(w.browserOpened.back().contains(QStringLiteral("/pages/pay?session_id=")));
    EXPECT_TRUE(w->m_menuClosed);
    EXPECT_FALSE(w->elements().isVisible(QStringLiteral("ID_Ele_Menu_Content")));
}

// The menu's entries close the menu when it is open and never open it.
TEST_F(AccountTest, MenuEntriesCloseTheMenuOnlyWhenItIsOpen)
{
    WindowUnderTest w(*s_service);
    TipAnswerer tips(2);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    auto menuShown = [&] { return w->elements().isVisible(QStringLiteral("ID_Ele_Menu_Content")); };
    for (const char* entry : {"ID_Btn_MealPay", "ID_Btn_UserCenter", "ID_btn_jumpMainWeb"}) {
        SCOPED_TRACE(entry);
        ASSERT_FALSE(menuShown());
        click(w.dlg(), entry);  // menu closed: stays closed
        EXPECT_FALSE(menuShown());
        EXPECT_TRUE(w->m_menuClosed);
        click(w.dlg(), "ID_Btn_PopupMenu");
        ASSERT_TRUE(menuShown());
        click(w.dlg(), entry);  // menu open: closes
        EXPECT_FALSE(menuShown());
        EXPECT_TRUE(w->m_menuClosed);
    }
    ASSERT_TRUE(waitUntil([&] { return w.browserOpened.size() == 6; }));
    // The title bar's link says where it goes: the user centre.
    EXPECT_EQ(labelText(w.dlg(), "ID_btn_jumpMainWeb"), QStringLiteral("用户中心"));
    EXPECT_EQ(w.browserOpened.filter(QStringLiteral("/pages/ucenter?")).size(), 4);
    EXPECT_EQ(w.browserOpened.filter(QStringLiteral("/pages/pay?")).size(), 2);
}

TEST_F(AccountTest, HeartbeatShowsPurchasedAndUsedCounts)
{
    WindowUnderTest w(*s_service);
    ClientState::instance().purchasedCount = 5;
    w->OnHeartbeat(resultWith(R"({"ret_data":{"allnum":"3"}})"), 0);
    EXPECT_EQ(labelText(w.dlg(), "ID_sht_userDevCount"), QStringLiteral("总数量:5    已使用:3  "));
    w->OnHeartbeat(resultWith(R"({"ret_data":{"allnum":"x"}})"), 0);
    EXPECT_EQ(labelText(w.dlg(), "ID_sht_userDevCount"), QStringLiteral("总数量:5    已使用:0  "));
    w->OnHeartbeat(resultWith("{broken"), 0);  // only a debug-log line
    EXPECT_EQ(labelText(w.dlg(), "ID_sht_userDevCount"), QStringLiteral("总数量:5    已使用:0  "));
}

TEST_F(AccountTest, SignOutStopsTheHeartbeatAndEndsTheSessionItNames)
{
    WindowUnderTest w(*s_service);
    TipAnswerer tips(2);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    ASSERT_TRUE(w->m_heartbeatTimer->isActive());
    w->startHeartbeat();  // once more: still one timer with its period
    EXPECT_EQ(w->m_heartbeatTimer->interval(), 10000);
    EXPECT_TRUE(w->noticeBoard().pollerActive());

    // A heartbeat on demand reaches the service and shows the counts.
    norvela::startHeartbeat();
    ASSERT_TRUE(waitUntil([&] { return !labelText(w.dlg(), "ID_sht_userDevCount").isEmpty(); }));
    EXPECT_TRUE(labelText(w.dlg(), "ID_sht_userDevCount").startsWith(QStringLiteral("总数量:5    已使用:")));

    const int signOutsBefore = s_service->log().count(QStringLiteral("login_out -> ret 0"));
    click(w.dlg(), "ID_ExitLogin");
    EXPECT_FALSE(w->m_signedIn);
    EXPECT_FALSE(w->m_heartbeatTimer->isActive());
    EXPECT_FALSE(w->noticeBoard().pollerActive());
    EXPECT_TRUE(ClientState::instance().sessionIdCopy().empty());
    EXPECT_TRUE(w->elements().isVisible(QStringLiteral("ID_Ele_BeforLogin")));
    EXPECT_TRUE(labelText(w.dlg(), "ID_sht_userDevCount").isEmpty());
    EXPECT_TRUE(labelText(w.dlg(), "ID_UserNameText").isEmpty());
    // The request went out after the session was cleared and still named it.
    ASSERT_TRUE(waitUntil(
        [&] { return s_service->log().count(QStringLiteral("login_out -> ret 0")) == signOutsBefore + 1; }, 8000))
        << s_service->log().toStdString();
    const int pingsAfter = s_service->log().count(QStringLiteral("terminal_ping_redis"));
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(s_service->log().count(QStringLiteral("terminal_ping_redis")), pingsAfter);
}

TEST_F(AccountTest, OptionBoxesSetTheStoredOptions)
{
    WindowUnderTest w(*s_service);
    auto& st = ClientState::instance();
    st.useVirtualMac = st.hideToTask = st.reuseIp = false;
    w->elementAs<QAbstractButton>(QStringLiteral("@ID_btn_virtualmac"))->setChecked(true);
    w->elementAs<QAbstractButton>(QStringLiteral("@ID_btn_reuseLastIP"))->setChecked(true);
    EXPECT_TRUE(st.useVirtualMac);
    EXPECT_TRUE(st.reuseIp);
    EXPECT_FALSE(st.hideToTask);
    w->elementAs<QAbstractButton>(QStringLiteral("@ID_btn_virtualmac"))->setChecked(false);
    EXPECT_FALSE(st.useVirtualMac);
    st.useVirtualMac = st.hideToTask = st.reuseIp = false;
}

TEST_F(AccountTest, UserInfoReplyRefreshesTheAccountArea)
{
    WindowUnderTest w(*s_service);
    w->OnGetUserInfo(resultWith(R"({"ret":0,"ret_data":{"info":{"vip_time":"2027-03-01","id":"7","viptime":1800000000,"curtime":1700000000,"num":4}}})"), 0);
    EXPECT_EQ(labelText(w.dlg(), "ID_Text_LastTime"), QStringLiteral("2027-03-01"));
    EXPECT_EQ(labelText(w.dlg(), "ID_Btn_Recharge"), QStringLiteral("续费"));
    EXPECT_EQ(ClientState::instance().purchasedCount, 4);
    EXPECT_EQ(ClientState::instance().userId, "7");
    EXPECT_EQ(ClientState::instance().vipTime, 1800000000);
}

// The pay page in a real web view: the page's alipay_Jump reaches the window.
TEST_F(AccountTest, PayPageScriptJumpReloadsThePageAndRefreshesTheAccount)
{
    WindowUnderTest w(*s_service, true);
    TipAnswerer tips(2);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_soon"), QStringLiteral("Nv-soon-2026")));
    w->payPage().load();
    ASSERT_TRUE(w->payPage().view());
    const QString session = QString::fromStdString(ClientState::instance().sessionIdCopy());
    ASSERT_TRUE(waitUntil(
        [&] { return w->payPage().view()->loadFinished() && w->payPage().view()->url().toString().endsWith(session); },
        30000));

    const int loads = w->payPage().loads();
    const int finished = w->payPage().view()->loadCount();
    ClientState::instance().purchasedCount = 0;
    w->payPage().view()->runScript(QStringLiteral("alipay_Jump('pay_status', 'success')"));
    ASSERT_TRUE(waitUntil([&] { return ClientState::instance().purchasedCount == 2; }, 15000));
    EXPECT_EQ(w->payPage().loads(), loads + 1);
    // The jump reloads the page. A script run while that reload is under way can land in
    // the new document before the page's own script is in place there, where the
    // browser's window.open (which knows no target rule) would take both windows below
    // in either order: wait for the reloaded page first.
    ASSERT_TRUE(waitUntil([&] { return w->payPage().view()->loadCount() > finished && w->payPage().view()->loadFinished(); },
                          30000));
    EXPECT_EQ(ClientState::instance().jsArg1, u"pay_status");
    EXPECT_EQ(ClientState::instance().jsArg2, u"success");

    const QString address = QString::fromStdU16String(s_service->baseUrl()) + QStringLiteral("/pages/alipay?plan=month");
    w->payPage().view()->runScript(QStringLiteral("alipay_Jump('%1', 'alipay_Jump')").arg(address));
    ASSERT_TRUE(waitUntil([&] { return w.browserOpened.contains(address); }, 10000));
}

// True when a web-engine library is mapped into this process.
bool webEngineMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return false;
    return maps.readAll().contains("libQt6WebEngine");
}

// The processes under pid (children, their children, ...), from /proc.
std::set<qint64> descendantsOf(qint64 pid)
{
    std::set<qint64> found{pid};
    for (bool grew = true; grew;) {
        grew = false;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const qint64 child = entry.toLongLong(&number);
            if (!number || found.count(child)) continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
            if (!stat.open(QIODevice::ReadOnly)) continue;
            const QByteArray text = stat.readAll();
            // "pid (name) state ppid ...": the name may hold spaces and parentheses.
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && found.count(fields[1].toLongLong())) {
                found.insert(child);
                grew = true;
            }
        }
    }
    found.erase(pid);
    return found;
}

bool processGone(qint64 pid)
{
    return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// The processes under this test process that run the given program.
int running(QLatin1String program)
{
    int n = 0;
    for (qint64 pid : descendantsOf(getpid()))
        n += QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().endsWith(program);
    return n;
}

int helpersRunning()
{
    return running(QLatin1String("/norvela-payview"));
}

// No helper and none of the web engine's processes.
bool noPayProcesses()
{
    return helpersRunning() == 0 && running(QLatin1String("/QtWebEngineProcess")) == 0;
}

PayProcessView* processView(CLoginDlg& dlg)
{
    return dynamic_cast<PayProcessView*>(dlg.payPage().view());
}

bool payViewShows(CLoginDlg& dlg, const QString& address)
{
    return dlg.payPage().view() && dlg.payPage().view()->loadFinished() && dlg.payPage().view()->url() == QUrl(address);
}

// The helper program is started, and the view made, only when the page is shown; until
// then message 2068, the sign-in and the sign-out reply only record the address. The web
// engine never comes into the client.
TEST_F(AccountTest, PayViewIsMadeWhenThePageIsFirstShownWithTheLatestAddress)
{
    WindowUnderTest w(*s_service, true);
    TipAnswerer tips(1);
    const QString payUrl = QString::fromStdString(w->payPage().pageUrl());
    ASSERT_FALSE(payUrl.isEmpty());
    EXPECT_GE(w->payPage().loads(), 1);  // message 2068
    EXPECT_EQ(w->payPage().address(), QUrl(payUrl));
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    EXPECT_FALSE(w->payPage().view());
    EXPECT_EQ(helpersRunning(), 0);

    // A sign-out reply while the view does not exist only records.
    const int loads = w->payPage().loads();
    w->OnTreadNormal_Back(resultWith(R"({"ret":0})", 1), 0);
    EXPECT_EQ(w->payPage().loads(), loads + 1);
    EXPECT_FALSE(w->payPage().view());

    // The page shown: the view loads the address with the session of the sign-in.
    const QString session = QString::fromStdString(ClientState::instance().sessionIdCopy());
    ASSERT_FALSE(session.isEmpty());
    w->showPage(4);
    ASSERT_TRUE(w->payPage().view());
    EXPECT_EQ(helpersRunning(), 1);
    EXPECT_EQ(w->payPage().address(), QUrl(payUrl + session));
    ASSERT_TRUE(waitUntil([&] { return payViewShows(w.dlg(), payUrl + session); }, 30000));
    EXPECT_FALSE(webEngineMapped());
    // The view fills the page, and follows it.
    QWidget* host = w->element(QStringLiteral("@ID_ui_payPage"));
    EXPECT_EQ(w->payPage().view()->widget()->geometry(), host->rect());
    host->resize(host->width() - 10, host->height() - 20);
    EXPECT_EQ(w->payPage().view()->widget()->geometry(), host->rect());

    // From now on every rule reloads the view: showing the page again, the sign-out reply.
    for (const char* rule : {"page shown again", "sign-out reply"}) {
        SCOPED_TRACE(rule);
        const int finished = w->payPage().view()->loadCount();
        if (QLatin1String(rule) == QLatin1String("page shown again")) {
            w->showPage(1);
            w->showPage(4);
        } else {
            w->OnTreadNormal_Back(resultWith(R"({"ret":0})", 1), 0);
        }
        ASSERT_TRUE(waitUntil([&] { return w->payPage().view()->loadCount() > finished && w->payPage().view()->loadFinished(); },
                              30000));
    }
    EXPECT_EQ(helpersRunning(), 1);
}

// Hidden for a while, the view goes, and its helper with every process of the web engine;
// shown again, it comes back with the recorded address. Shown again before the time is
// up, it stays.
TEST_F(AccountTest, PayViewIsReleasedWhenThePageStaysHidden)
{
    WindowUnderTest w(*s_service, true);
    const QString address = QString::fromStdString(w->payPage().pageUrl());
    w->payPage().setReleaseDelay(600000);
    w->showPage(4);
    ASSERT_TRUE(w->payPage().view());
    ASSERT_TRUE(waitUntil([&] { return payViewShows(w.dlg(), address); }, 30000));
    w->showPage(2);
    w->showPage(1);  // another page change does not push the release back
    ASSERT_TRUE(w->payPage().releasePending());
    const int remaining = w->payPage().releaseRemainingMs();
    w->showPage(4);
    EXPECT_FALSE(w->payPage().releasePending());
    EXPECT_GT(remaining, 0);
    ASSERT_TRUE(w->payPage().view());

    const qint64 helper = processView(w.dlg())->helperPid();
    ASSERT_GT(helper, 0);
    std::set<qint64> engine = descendantsOf(helper);
    EXPECT_FALSE(engine.empty());  // the web engine's own processes
    w->payPage().setReleaseDelay(10);
    const QPointer<QObject> widget = w->payPage().view()->widget();
    w->showPage(3);
    ASSERT_TRUE(waitUntil([&] { return !w->payPage().view() && !widget; }, 10000));
    engine.insert(helper);
    ASSERT_TRUE(waitUntil(
        [&] { return std::all_of(engine.begin(), engine.end(), [](qint64 pid) { return processGone(pid); }); },
        20000));
    EXPECT_EQ(helpersRunning(), 0);
    EXPECT_EQ(w->payPage().address(), QUrl(address));
    // While hidden, a reload rule only records again.
    w->payPage().load();
    EXPECT_FALSE(w->payPage().view());

    w->showPage(4);
    ASSERT_TRUE(w->payPage().view());
    EXPECT_NE(w->payPage().view()->widget(), nullptr);
    EXPECT_NE(processView(w.dlg())->helperPid(), helper);
    ASSERT_TRUE(waitUntil([&] { return payViewShows(w.dlg(), address); }, 30000));
}

// The one text the pay page shows when it cannot show the page.
int unavailableTexts(CLoginDlg& dlg)
{
    int texts = 0;
    for (QLabel* label : dlg.element(QStringLiteral("@ID_ui_payPage"))->findChildren<QLabel*>())
        texts += label->text() == QStringLiteral("支付页面无法加载") && label->isVisibleTo(label->parentWidget());
    return texts;
}

QByteArray debugLog(const QTemporaryDir& dir)
{
    QFile log(dir.filePath(QStringLiteral("yx.li")));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

// Without its helper the pay page says so in plain text, the debug log gets the reason,
// and the window goes on; the next showing tries again.
TEST_F(AccountTest, PayPageWithoutItsHelperSaysSo)
{
    WindowUnderTest w(*s_service, true);
    QTemporaryDir dir;
    setDebugLogFolder(dir.path().toStdString());
    w->payPage().setProgram(dir.filePath(QStringLiteral("missing/norvela-payview")));
    w->showPage(4);
    setDebugLogFolder({});
    EXPECT_FALSE(w->payPage().view());
    ASSERT_TRUE(w->payPage().unavailableText());
    EXPECT_EQ(w->payPage().unavailableText()->text(), QStringLiteral("支付页面无法加载"));
    EXPECT_EQ(w->payPage().unavailableText()->parentWidget(), w->element(QStringLiteral("@ID_ui_payPage")));
    const QByteArray logged = debugLog(dir);
    EXPECT_TRUE(logged.contains(QByteArray::fromStdString(utf8ToAnsi("支付页面加载失败"))));
    EXPECT_TRUE(logged.contains("missing/norvela-payview")) << logged.toStdString();

    // Shown again, it tries again and still shows one text.
    w->showPage(1);
    w->showPage(4);
    EXPECT_FALSE(w->payPage().view());
    EXPECT_EQ(unavailableTexts(w.dlg()), 1);
    EXPECT_TRUE(w->windowAlive());
}

// Helpers that start and then fail: one that dies while the page is shown, one that
// writes nothing but junk and ends, one that starts and shows no window.
TEST_F(AccountTest, PayHelperThatDiesShowsTheTextAndTheNextShowingStartsAnother)
{
    WindowUnderTest w(*s_service, true);
    QTemporaryDir dir;
    const QString address = QString::fromStdString(w->payPage().pageUrl());
    w->showPage(4);
    ASSERT_TRUE(waitUntil([&] { return payViewShows(w.dlg(), address); }, 30000));
    const qint64 helper = processView(w.dlg())->helperPid();
    ASSERT_GT(helper, 0);

    setDebugLogFolder(dir.path().toStdString());
    ASSERT_EQ(::kill(static_cast<pid_t>(helper), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !w->payPage().view() && unavailableTexts(w.dlg()) == 1; }, 10000));
    setDebugLogFolder({});
    EXPECT_TRUE(debugLog(dir).contains(QByteArray::fromStdString(utf8ToAnsi("支付页面加载失败"))));
    EXPECT_TRUE(w->windowAlive());
    // The web engine's processes do not stay behind their dead helper.
    ASSERT_TRUE(waitUntil(noPayProcesses, 20000));

    // The next showing starts anew.
    w->showPage(1);
    w->showPage(4);
    ASSERT_TRUE(w->payPage().view());
    EXPECT_EQ(unavailableTexts(w.dlg()), 0);
    ASSERT_TRUE(waitUntil([&] { return payViewShows(w.dlg(), address); }, 30000));
    EXPECT_NE(processView(w.dlg())->helperPid(), helper);

    struct BadHelper {
        const char* name;
        const char* script;
    };
    for (const BadHelper& bad : {
             BadHelper{"junk, then the end",
                       "printf 'not json\\n[1,2]\\n{\"op\":7}\\n'; head -c 1100000 /dev/zero | tr '\\0' x; "
                       "printf '\\n{\"op\":\"jump\",\"a\":\"x\"'; exit 3"},
             BadHelper{"a window that is not one", "printf '{\"op\":\"window\",\"id\":\"junk\"}\\n'; exec cat >/dev/null"},
         }) {
        SCOPED_TRACE(bad.name);
        w->showPage(1);
        w->payPage().releaseView();
        const QString program = dir.filePath(QStringLiteral("fake-payview"));
        QFile file(program);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray("#!/bin/sh\n") + bad.script + "\n");
        file.close();
        // Readable and runnable by the unprivileged user the helper runs as under root.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                            QFileDevice::ReadOther | QFileDevice::ExeOther);
        QFile(dir.path()).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                         QFileDevice::ReadOther | QFileDevice::ExeOther);
        w->payPage().setProgram(program);
        ClientState::instance().jsArg1.clear();
        w->showPage(4);
        ASSERT_TRUE(w->payPage().view());
        const QPointer<PayView> view = w->payPage().view();
        if (QLatin1String(bad.name) == QLatin1String("junk, then the end")) {
            ASSERT_TRUE(waitUntil([&] { return !view && unavailableTexts(w.dlg()) == 1; }, 10000));
            EXPECT_TRUE(ClientState::instance().jsArg1.empty());  // the cut line is no message
        } else {
            // It keeps running, loads nothing and holds nothing: the page stays empty
            // (the window gives up on it after a while), and nothing breaks.
            waitUntil([] { return false; }, 300);
            ASSERT_TRUE(view);
            EXPECT_FALSE(processView(w.dlg())->embedded());
            EXPECT_FALSE(view->loadFinished());
        }
        EXPECT_TRUE(w->windowAlive());
    }
    w->showPage(1);
    w->payPage().releaseView();
    ASSERT_TRUE(waitUntil(noPayProcesses, 20000));
}

// The uids (real, effective, saved, file system) and extra groups of a process.
struct ProcessIds {
    QList<QByteArray> uids;
    QList<QByteArray> groups;
};

ProcessIds processIds(qint64 pid)
{
    ProcessIds ids;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return ids;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Uid:")) ids.uids = line.mid(4).simplified().split(' ');
        if (line.startsWith("Groups:")) ids.groups = line.mid(7).simplified().split(' ');
    }
    ids.groups.removeAll(QByteArray());
    return ids;
}

// The home a process was given (its HOME), from its environment.
QString homeOf(qint64 pid)
{
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environ.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& entry : environ.readAll().split('\0'))
        if (entry.startsWith("HOME=")) return QFile::decodeName(entry.mid(5));
    return {};
}

// Run as root, the client shows the pay page only through a helper running as the desktop
// user who invoked it (sudo's or pkexec's), with that user's group alone and the web
// engine's sandbox on; with no such user (or a bad one) the page says it cannot load, the
// debug log says why, and no helper runs.
TEST_F(AccountTest, PayHelperNeverRunsAsTheSuperuser)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        const char* name;
        const char* sudoUid;
        const char* sudoGid;
        const char* pkexecUid;
        bool shown;
        const char* logged;  // in the debug log when not shown
    };
    for (const Case& c : {
             Case{"no invoking user", nullptr, nullptr, nullptr, false, "superuser"},
             Case{"sudo's user is root", "0", "0", nullptr, false, "SUDO_UID"},
             Case{"sudo's user is junk", "65534x", "65534", nullptr, false, "SUDO_UID"},
             Case{"pkexec's user is root", nullptr, nullptr, "0", false, "PKEXEC_UID"},
             Case{"sudo's user", kHelperTestUid, kHelperTestUid, nullptr, true, ""},
             Case{"sudo's user, group from the account", kHelperTestUid, nullptr, nullptr, true, ""},
             Case{"pkexec's user", nullptr, nullptr, kHelperTestUid, true, ""},
         }) {
        SCOPED_TRACE(c.name);
        ScopedEnv sudoUid("SUDO_UID", c.sudoUid);
        ScopedEnv sudoGid("SUDO_GID", c.sudoGid);
        ScopedEnv pkexecUid("PKEXEC_UID", c.pkexecUid);
        // Asked from outside to run without the sandbox, it keeps it all the same.
        ScopedEnv noSandbox("QTWEBENGINE_DISABLE_SANDBOX", "1");
        WindowUnderTest w(*s_service, true);
        const QString address = QString::fromStdString(w->payPage().pageUrl());
        QTemporaryDir dir;
        setDebugLogFolder(dir.path().toStdString());
        w->showPage(4);
        setDebugLogFolder({});
        if (!c.shown) {
            EXPECT_FALSE(w->payPage().view());
            EXPECT_EQ(unavailableTexts(w.dlg()), 1);
            EXPECT_TRUE(debugLog(dir).contains(c.logged)) << debugLog(dir).toStdString();
            EXPECT_EQ(helpersRunning(), 0);
            continue;
        }
        ASSERT_TRUE(w->payPage().view());
        ASSERT_TRUE(waitUntil([&] { return payViewShows(w.dlg(), address); }, 30000));
        EXPECT_EQ(unavailableTexts(w.dlg()), 0);
        const qint64 helper = processView(w.dlg())->helperPid();
        // The test's user has no usable home ("/nonexistent"): one is made for the helper.
        const QString home = homeOf(helper);
        EXPECT_TRUE(home.startsWith(QDir::tempPath() + QStringLiteral("/norvela-payview-"))) << home.toStdString();
        EXPECT_TRUE(QFileInfo(home).isDir());
        ASSERT_GT(helper, 0);
        std::set<qint64> pids = descendantsOf(helper);
        EXPECT_FALSE(pids.empty());  // the web engine's own processes
        pids.insert(helper);
        for (qint64 pid : pids) {
            const ProcessIds ids = processIds(pid);
            if (ids.uids.isEmpty()) continue;  // ended meanwhile
            EXPECT_EQ(ids.uids, QList<QByteArray>(4, kHelperTestUid)) << pid;
            EXPECT_FALSE(ids.groups.contains("0")) << pid;
        }
        EXPECT_EQ(processIds(helper).groups, QList<QByteArray>{kHelperTestUid});
        // No process of the engine was told to run without its sandbox.
        for (qint64 pid : pids) {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (cmdline.open(QIODevice::ReadOnly)) {
                EXPECT_FALSE(cmdline.readAll().contains("--no-sandbox")) << pid;
            }
        }
        w->showPage(1);
        w->payPage().releaseView();
        ASSERT_TRUE(waitUntil(noPayProcesses, 20000));
        // The made home goes with the helper.
        EXPECT_TRUE(waitUntil([&] { return !home.isEmpty() && !QFileInfo::exists(home); }, 10000)) << home.toStdString();
    }
}

// A made folder is removed with all in it, and nothing it links to: the helper's user can
// leave links to anything there.
TEST(PayHelperUser, MadeFolderGoesWithoutFollowingLinks)
{
    QTemporaryDir outside;
    ASSERT_TRUE(QDir(outside.path()).mkdir(QStringLiteral("keep")));
    QFile kept(outside.filePath(QStringLiteral("keep/file")));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.write("kept");
    kept.close();
    QTemporaryDir parent;
    const QString folder = parent.filePath(QStringLiteral("made"));
    QDir made(parent.path());
    ASSERT_TRUE(made.mkpath(QStringLiteral("made/a/b/c")));
    for (const char* name : {"made/file", "made/a/file", "made/a/b/c/file"}) {
        QFile f(parent.filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("keep")), folder + QStringLiteral("/a/to-dir")));
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("keep/file")), folder + QStringLiteral("/to-file")));
    removeMadeFolder(folder, ::getuid());
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo::exists(outside.filePath(QStringLiteral("keep/file"))));

    // The folder itself swapped for a link: nothing is removed through it.
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("keep")), folder));
    removeMadeFolder(folder, ::getuid());
    EXPECT_TRUE(QFileInfo::exists(outside.filePath(QStringLiteral("keep/file"))));
    // A folder of another user's is left alone.
    QFile::remove(folder);
    ASSERT_TRUE(made.mkpath(QStringLiteral("made")));
    removeMadeFolder(folder, ::getuid() + 1);
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

// A helper that stops answering (stopped here, as a hung one would be) is ended within
// the ping deadline, the page says it cannot load and the log says why; one that answers
// is left alone.
TEST_F(AccountTest, PayHelperThatStopsAnsweringIsEnded)
{
    WindowUnderTest w(*s_service, true);
    QTemporaryDir dir;
    const QString address = QString::fromStdString(w->payPage().pageUrl());
    w->showPage(4);
    ASSERT_TRUE(waitUntil([&] { return payViewShows(w.dlg(), address); }, 30000));
    PayProcessView* view = processView(w.dlg());
    ASSERT_TRUE(view);
    view->setPingTiming(50, 3000);
    ASSERT_TRUE(waitUntil([&] { return view->pongs() >= 10; }, 30000));
    const qint64 helper = view->helperPid();
    ASSERT_GT(helper, 0);

    setDebugLogFolder(dir.path().toStdString());
    ASSERT_EQ(::kill(static_cast<pid_t>(helper), SIGSTOP), 0);
    ASSERT_TRUE(waitUntil([&] { return !w->payPage().view() && unavailableTexts(w.dlg()) == 1; }, 30000));
    setDebugLogFolder({});
    EXPECT_TRUE(debugLog(dir).contains("stopped answering")) << debugLog(dir).toStdString();
    ASSERT_TRUE(waitUntil([&] { return processGone(helper); }, 20000));
    ASSERT_TRUE(waitUntil(noPayProcesses, 20000));
    EXPECT_TRUE(w->windowAlive());

    w->showPage(1);
    w->showPage(4);
    ASSERT_TRUE(waitUntil([&] { return payViewShows(w.dlg(), address); }, 30000));
}

// Where a window of the display is, as xwininfo reads it from the X server: its absolute
// place and size; empty when it is not there or not mapped.
QRect xWindowRect(WId id)
{
    QProcess info;
    info.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(quint64(id))});
    if (!info.waitForFinished(10000) || info.exitCode() != 0) return {};
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
    for (const QByteArray& raw : info.readAllStandardOutput().split('\n')) {
        const QByteArray line = raw.trimmed();
        auto value = [&](const char* key, int* out) {
            if (line.startsWith(key)) *out = line.mid(int(qstrlen(key))).trimmed().toInt();
        };
        value("Absolute upper-left X:", &x);
        value("Absolute upper-left Y:", &y);
        value("Width:", &width);
        value("Height:", &height);
        if (line.startsWith("Map State:")) viewable = line.contains("IsViewable");
    }
    return viewable ? QRect(x, y, width, height) : QRect();
}

// On a real display (run under Xvfb by the PayWindowPlacementOnXvfb test), the helper's
// window sits exactly over the page area, relative to the client's window: at embedding,
// and after the page area and the window move and change size.
TEST_F(AccountTest, PayWindowSitsOverThePageArea)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X display";
    if (!QFileInfo::exists(PayProcessView::defaultProgram())) GTEST_SKIP() << "norvela-payview is not built here";
    WindowUnderTest w(*s_service, true);
    QWidget* host = w->element(QStringLiteral("@ID_ui_payPage"));
    ASSERT_TRUE(host);
    QWidget* top = host->window();
    top->show();
    // As a user gets there: signed in, then the page's button.
    TipAnswerer tips(1);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    click(w.dlg(), "@ID_btn_payweb");
    ASSERT_TRUE(waitUntil([&] { return w->payPage().view() && w->payPage().view()->loadFinished() && processView(w.dlg())->embedded(); },
                          30000));
    PayProcessView* view = processView(w.dlg());
    // Where the helper's window is against where the page area is, both from the X server.
    auto placed = [&] {
        const QRect client = xWindowRect(top->winId());
        const QRect helper = xWindowRect(view->heldWindow());
        const QRect want(host->mapTo(top, QPoint()), host->size());
        return !client.isNull() && helper.translated(-client.topLeft()) == want;
    };
    auto report = [&] {
        const QRect client = xWindowRect(top->winId());
        const QRect helper = xWindowRect(view->heldWindow());
        return QStringLiteral("helper at %1,%2 %3x%4 in the window; page area at %5,%6 %7x%8")
            .arg(helper.x() - client.x()).arg(helper.y() - client.y()).arg(helper.width()).arg(helper.height())
            .arg(host->mapTo(top, QPoint()).x()).arg(host->mapTo(top, QPoint()).y()).arg(host->width())
            .arg(host->height()).toStdString();
    };
    ASSERT_TRUE(waitUntil(placed, 20000)) << report();
    if (const QByteArray shots = qgetenv("NORVELA_SHOTS_DIR"); !shots.isEmpty()) {
        QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                     QString::fromLocal8Bit(shots) + QStringLiteral("/pay_placed.png")});
    }

    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    for (const Change& change : {
             Change{"page area moved", [&] { host->move(host->x() + 17, host->y() + 11); }},
             Change{"page area resized", [&] { host->resize(host->width() - 40, host->height() - 30); }},
             Change{"window moved", [&] { top->move(top->x() + 50, top->y() + 40); }},
             Change{"window resized", [&] { top->resize(top->width() + 20, top->height() + 10); }},
         }) {
        SCOPED_TRACE(change.name);
        change.apply();
        EXPECT_TRUE(waitUntil(placed, 20000)) << report();
    }

}

// On a real display (Xvfb, with the real helper), a click of the user's on a link of the
// pay page that opens a new window hands its address to the browser; the same window
// asked for by the page's script alone does not get there.
TEST_F(AccountTest, PayWindowOpenedByTheUsersClickReachesTheBrowser)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X display";
    if (!QFileInfo::exists(PayProcessView::defaultProgram())) GTEST_SKIP() << "norvela-payview is not built here";
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) GTEST_SKIP() << "needs xdotool";
    WindowUnderTest w(*s_service, true);
    QWidget* host = w->element(QStringLiteral("@ID_ui_payPage"));
    ASSERT_TRUE(host);
    QWidget* top = host->window();
    top->show();
    TipAnswerer tips(1);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    click(w.dlg(), "@ID_btn_payweb");
    ASSERT_TRUE(waitUntil([&] { return w->payPage().view() && w->payPage().view()->loadFinished() && processView(w.dlg())->embedded(); },
                          30000));
    PayProcessView* view = processView(w.dlg());
    QRect helper;
    ASSERT_TRUE(waitUntil([&] { return (helper = xWindowRect(view->heldWindow())).width() > 100; }, 20000));

    const QString base = QString::fromStdU16String(s_service->baseUrl());
    const QString scripted = base + QStringLiteral("/pages/index?via=script");
    const QString clicked = base + QStringLiteral("/pages/index?via=click");
    // A link over the whole page, and the same window asked for by script alone.
    w->payPage().view()->runScript(QStringLiteral(
        "var a = document.createElement('a'); a.href = '%1'; a.target = '_blank'; a.textContent = 'pay';"
        " a.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;display:block;z-index:2147483647;"
        "background:#fff';"
        " document.body.appendChild(a); window.open('%2', '_blank'); location.hash = 'linked';").arg(clicked, scripted));
    // The link is in place once the address shows the mark; a scripted window would be here.
    ASSERT_TRUE(waitUntil([&] { return w->payPage().view()->url().fragment() == QLatin1String("linked"); }, 10000));
    waitUntil([] { return false; }, 1000);
    EXPECT_TRUE(w.browserOpened.isEmpty()) << w.browserOpened.join(QLatin1Char(' ')).toStdString();

    const QPoint at = helper.center();
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(at.x()),
                                                  QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
    ASSERT_TRUE(waitUntil([&] { return w.browserOpened.contains(clicked); }, 10000))
        << w.browserOpened.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(w.browserOpened, QStringList{clicked});
    EXPECT_TRUE(w->payPage().view());  // the page stays where it was
}

// A screenshot of the weston desktop the test runs in (weston takes them only when started
// with --debug), as NORVELA_SHOTS_DIR/name.
void westonScreenshot(const QString& name)
{
    const QString dir = qEnvironmentVariable("NORVELA_SHOTS_DIR");
    if (dir.isEmpty()) return;
    waitUntil([] { return false; }, 500);  // drawn and composited
    QTemporaryDir work;
    QProcess shooter;
    shooter.setWorkingDirectory(work.path());
    shooter.start(QStringLiteral("weston-screenshooter"), {});
    if (!shooter.waitForFinished(10000)) return;
    const QStringList shots = QDir(work.path()).entryList({QStringLiteral("*.png")});
    if (!shots.isEmpty()) {
        QFile::remove(dir + QLatin1Char('/') + name);
        QFile::copy(work.filePath(shots.first()), dir + QLatin1Char('/') + name);
    }
}

// Run as root, the helper runs as the test's unprivileged user, whom an X server without
// an authority file (weston's XWayland) lets in only when told: the test's own display is.
void letHelperUserIntoTheDisplay()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || ::geteuid() != 0) return;
    const passwd* user = ::getpwuid(static_cast<uid_t>(std::atoi(kHelperTestUid)));
    if (!user) return;
    const QByteArray address = QByteArray("localuser") + '\0' + user->pw_name;
    xcb_connection_t* c = x11->connection();
    std::free(xcb_request_check(c, xcb_change_hosts_checked(c, XCB_HOST_MODE_INSERT, XCB_FAMILY_SERVER_INTERPRETED,
                                                            static_cast<uint16_t>(address.size()),
                                                            reinterpret_cast<const uint8_t*>(address.constData()))));
}

// Run by the PayPageOnWayland test inside a headless weston (pay_wayland_test.sh), with
// the client's own choice of platform and a stub helper. With XWayland the client and the
// helper run on X11 and the helper's window is held over the page area; without it no
// helper starts, the pay address goes to the browser once, and the page says so with a
// button that opens it again.
TEST_F(AccountTest, PayPageOnAWaylandDesktop)
{
    const QString expected = qEnvironmentVariable("NORVELA_EXPECT_PLATFORM");
    if (expected.isEmpty()) GTEST_SKIP() << "run inside weston by the PayPageOnWayland test";
    ASSERT_EQ(QGuiApplication::platformName(), expected);
    const QString report = qEnvironmentVariable("NORVELA_STUB_REPORT");
    letHelperUserIntoTheDisplay();
    WindowUnderTest w(*s_service, true);
    w->payPage().setProgram(QStringLiteral(NORVELA_PAY_STUB_PROGRAM));
    QWidget* host = w->element(QStringLiteral("@ID_ui_payPage"));
    ASSERT_TRUE(host);
    QWidget* top = host->window();
    top->show();
    TipAnswerer tips(1);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    // No engine runs here: it reports itself ready as a started one does, which ends the
    // restart overlay that follows the sign-in.
    w->onEngineReady();
    click(w.dlg(), "@ID_btn_payweb");

    auto stubRuns = [&] {
        QFile file(report);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    };
    if (expected == QLatin1String("xcb")) {
        ASSERT_TRUE(waitUntil([&] { return w->payPage().view() && w->payPage().view()->loadFinished() && processView(w.dlg())->embedded(); },
                              20000));
        EXPECT_EQ(stubRuns(), QStringLiteral("started xcb"));  // the helper on X11 too
        PayProcessView* view = processView(w.dlg());
        auto placed = [&] {
            const QRect client = xWindowRect(top->winId());
            const QRect helper = xWindowRect(view->heldWindow());
            return !client.isNull() && helper.translated(-client.topLeft()) == QRect(host->mapTo(top, QPoint()), host->size());
        };
        EXPECT_TRUE(waitUntil(placed, 20000));
        EXPECT_EQ(unavailableTexts(w.dlg()), 0);
        EXPECT_FALSE(w->payPage().inBrowserPanel());
        EXPECT_TRUE(w.browserOpened.isEmpty());
        westonScreenshot(QStringLiteral("pay_wayland_xwayland.png"));
        return;
    }

    const QString address = w->payPage().address().toString(QUrl::FullyEncoded);  // as handed to the browser
    ASSERT_TRUE(address.startsWith(QStringLiteral("http")));
    EXPECT_FALSE(w->payPage().view());
    EXPECT_EQ(w.browserOpened, QStringList{address});
    ASSERT_TRUE(w->payPage().inBrowserPanel());
    EXPECT_TRUE(w->payPage().inBrowserPanel()->isVisible());
    waitUntil([] { return false; }, 300);  // the window laid out and shown
    EXPECT_EQ(w->payPage().inBrowserPanel()->geometry(), host->rect());
    EXPECT_EQ(unavailableTexts(w.dlg()), 0);
    QStringList texts;
    for (QLabel* label : w->payPage().inBrowserPanel()->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.join(QString()).contains(QStringLiteral("浏览器"))) << texts.join(QLatin1Char(' ')).toStdString();
    westonScreenshot(QStringLiteral("pay_wayland_browser.png"));
    // The button opens it again; leaving the page and coming back does not.
    auto* again = w->payPage().inBrowserPanel()->findChild<QPushButton*>(QStringLiteral("payOpenInBrowserAgain"));
    ASSERT_TRUE(again);
    again->click();
    EXPECT_EQ(w.browserOpened, QStringList({address, address}));
    w->showPage(1);
    w->showPage(4);
    EXPECT_EQ(w.browserOpened.size(), 2);
    EXPECT_TRUE(w->payPage().inBrowserPanel()->isVisible());
    EXPECT_TRUE(stubRuns().isEmpty()) << "no helper starts where its window cannot be held";
}

// New windows reach the browser only when the user asked for them on the pay page: none
// of the ways a page's script has to open one without the user gets there, whether
// through the injected window.open, the engine's own (from a frame the injected script
// does not reach), a form or a scripted click, nor a named frame.
TEST_F(AccountTest, PayPageOpensNoWindowTheUserDidNotAskFor)
{
    WindowUnderTest w(*s_service, true);
    const QString address = QString::fromStdString(w->payPage().pageUrl());
    w->showPage(4);
    ASSERT_TRUE(waitUntil([&] { return payViewShows(w.dlg(), address); }, 30000));
    const QString base = QString::fromStdU16String(s_service->baseUrl());
    const char* scripts[] = {
        "window.open('%1/pages/index?via=open', '_blank');",
        "window.open('%1/pages/index?via=frame', 'frame1');",
        "var f = document.createElement('iframe'); document.body.appendChild(f);"
        " f.contentWindow.open('%1/pages/index?via=iframe', '_blank');",
        "var form = document.createElement('form'); form.action = '%1/pages/index'; form.method = 'get';"
        " form.target = '_blank'; var i = document.createElement('input'); i.name = 'via'; i.value = 'form';"
        " form.appendChild(i); document.body.appendChild(form); form.submit();",
        "var a = document.createElement('a'); a.href = '%1/pages/index?via=click'; a.target = '_blank';"
        " document.body.appendChild(a); a.click();",
    };
    for (const char* script : scripts) w->payPage().view()->runScript(QString::fromLatin1(script).arg(base));
    // The page's own hand-off, asked for after them, arrives after them.
    const QString allowed = base + QStringLiteral("/pages/allowed");
    w->payPage().view()->runScript(QStringLiteral("alipay_Jump('%1', 'alipay_Jump')").arg(allowed));
    ASSERT_TRUE(waitUntil([&] { return w.browserOpened.contains(allowed); }, 10000));
    waitUntil([] { return false; }, 500);  // a late window would show here
    EXPECT_EQ(w.browserOpened, QStringList{allowed}) << w.browserOpened.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(payViewShows(w.dlg(), address));  // and the page stayed where it was
}

// On a real display, a helper that names a window that is not its own (here the client's
// own window) gets nothing held: the page says it cannot load.
TEST_F(AccountTest, PayWindowOfAnotherProcessIsNotHeld)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X display";
    WindowUnderTest w(*s_service, true);
    QWidget* host = w->element(QStringLiteral("@ID_ui_payPage"));
    ASSERT_TRUE(host);
    QWidget* top = host->window();
    top->show();
    QTemporaryDir dir;
    QFile(dir.path()).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                     QFileDevice::ReadOther | QFileDevice::ExeOther);
    const QString program = dir.filePath(QStringLiteral("fake-payview"));
    QFile file(program);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("#!/bin/sh\nprintf '{\"op\":\"window\",\"id\":\"%1\"}\\n'\nexec cat >/dev/null\n")
                   .arg(quint64(top->winId()))
                   .toUtf8());
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                        QFileDevice::ReadOther | QFileDevice::ExeOther);
    w->payPage().setProgram(program);
    w->showPage(4);
    ASSERT_TRUE(w->payPage().view());
    const QPointer<PayView> view = w->payPage().view();
    ASSERT_TRUE(waitUntil([&] { return !view && unavailableTexts(w.dlg()) == 1; }, 20000));
    EXPECT_TRUE(top->isVisible());
    EXPECT_TRUE(w->windowAlive());
}

// A page of another origin that the pay page leads to finds alipay_Jump, but the bridge
// refuses its calls.
TEST_F(AccountTest, PayBridgeRefusesPagesOfAnotherOrigin)
{
    WindowUnderTest w(*s_service, true);
    const QString address = QString::fromStdString(w->payPage().pageUrl());
    w->showPage(4);
    ASSERT_TRUE(waitUntil([&] { return payViewShows(w.dlg(), address); }, 30000));
    // The same service under another host name is another origin.
    QUrl foreign(address);
    ASSERT_EQ(foreign.host(), QStringLiteral("127.0.0.1"));
    foreign.setHost(QStringLiteral("localhost"));
    foreign.setPath(QStringLiteral("/pages/help"));
    foreign.setQuery(QString());
    auto visit = [&](const QUrl& page) {
        const int finished = w->payPage().view()->loadCount();
        w->payPage().view()->runScript(QStringLiteral("location.href = '%1';").arg(page.toString()));
        return waitUntil(
            [&] {
                return w->payPage().view()->loadCount() > finished && w->payPage().view()->loadFinished() &&
                       w->payPage().view()->url().host() == page.host();
            },
            30000);
    };
    ASSERT_TRUE(visit(foreign));
    const QString refused = QString::fromStdU16String(s_service->baseUrl()) + QStringLiteral("/pages/refused");
    const QString allowed = QString::fromStdU16String(s_service->baseUrl()) + QStringLiteral("/pages/allowed");
    w->payPage().view()->runScript(QStringLiteral("alipay_Jump('%1', 'alipay_Jump'); window.open('%1', '_blank');").arg(refused));
    // Back on the pay origin the same call goes through; the refused one, made first,
    // would have arrived before it.
    ASSERT_TRUE(visit(QUrl(address)));
    w->payPage().view()->runScript(QStringLiteral("alipay_Jump('%1', 'alipay_Jump')").arg(allowed));
    ASSERT_TRUE(waitUntil([&] { return w.browserOpened.contains(allowed); }, 10000));
    EXPECT_FALSE(w.browserOpened.contains(refused)) << w.browserOpened.join(QLatin1Char(' ')).toStdString();
}

// The helper never outlives the client: it ends when told and when its input closes
// (the client ended, however it ended), and it loads nothing but web addresses.
TEST(PayHelperProgram, EndsWhenToldOrWhenItsInputCloses)
{
    const QString program = PayProcessView::defaultProgram();
    if (!QFileInfo::exists(program)) GTEST_SKIP() << "norvela-payview is not built here (no Qt WebEngine)";
    // Run as root (as in CI), the test starts it as an unprivileged user, as the client does.
    ScopedEnv sudoUid("SUDO_UID", ::geteuid() == 0 ? kHelperTestUid : nullptr);
    ScopedEnv sudoGid("SUDO_GID", ::geteuid() == 0 ? kHelperTestUid : nullptr);
    for (const char* way : {"quit", "input closed"}) {
        SCOPED_TRACE(way);
        QProcess helper;
        helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QString error;
        ASSERT_TRUE(prepareHelperUser(helper, &error)) << error.toStdString();
        helper.start(program, {});
        ASSERT_TRUE(helper.waitForStarted(10000));
        helper.write(encodePayMessage({{QStringLiteral("op"), QStringLiteral("load")},
                                       {QStringLiteral("url"), QStringLiteral("file:///etc/passwd")},
                                       {QStringLiteral("seq"), 1}}));
        helper.write("not a message\n");
        if (QLatin1String(way) == QLatin1String("quit"))
            helper.write(encodePayMessage({{QStringLiteral("op"), QStringLiteral("quit")}}));
        else
            helper.closeWriteChannel();
        ASSERT_TRUE(helper.waitForFinished(30000));
        EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(helper.exitCode(), 0);
        // The refused address was never loaded: nothing but the window's id came back.
        QByteArray out = helper.readAllStandardOutput();
        PayLineSplitter lines;
        for (const QByteArray& line : lines.feed(out)) {
            const auto message = decodePayMessage(line, nullptr);
            ASSERT_TRUE(message) << line.toStdString();
            EXPECT_EQ(message->value(QLatin1String("op")).toString(), QStringLiteral("window"));
        }
    }
}

// Started straight as root, the helper refuses to show anything: the web engine would
// run without its sandbox.
TEST(PayHelperProgram, RefusesToRunAsTheSuperuser)
{
    const QString program = PayProcessView::defaultProgram();
    if (!QFileInfo::exists(program)) GTEST_SKIP() << "norvela-payview is not built here (no Qt WebEngine)";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ScopedEnv noSandbox("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QProcess helper;
    helper.start(program, {});
    ASSERT_TRUE(helper.waitForStarted(10000));
    helper.write(encodePayMessage({{QStringLiteral("op"), QStringLiteral("load")},
                                   {QStringLiteral("url"), QStringLiteral("http://127.0.0.1:9/")},
                                   {QStringLiteral("seq"), 1}}));
    ASSERT_TRUE(helper.waitForFinished(30000));
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(helper.exitCode(), 0);
    EXPECT_TRUE(helper.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(helper.readAllStandardError().contains("superuser"));
}

// The line protocol with the helper: lines cut anywhere arrive whole, an over-long line is
// dropped up to its end without taking the next one, and only objects with an "op" are
// messages.
TEST(PayLineProtocol, SplitsCapsAndDecodes)
{
    PayLineSplitter lines;
    std::vector<QByteArray> got;
    for (const QByteArray& piece : {QByteArray("{\"op\":\"a\"}\n{\"op\""), QByteArray(":\"b\"}"), QByteArray("\n\n")})
        for (QByteArray& line : lines.feed(piece)) got.push_back(line);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "{\"op\":\"a\"}");
    EXPECT_EQ(got[1], "{\"op\":\"b\"}");
    EXPECT_EQ(got[2], "");

    const QByteArray tooLong(kMaxPayLine + 1, 'x');
    got = lines.feed(tooLong.left(kMaxPayLine / 2));
    EXPECT_TRUE(got.empty());
    got = lines.feed(tooLong.mid(kMaxPayLine / 2) + "more\nnext\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "next");
    EXPECT_EQ(lines.droppedLines(), 1);
    EXPECT_EQ(lines.feed(QByteArray(kMaxPayLine, 'y') + "\n").size(), 1u);  // the cap itself fits

    const QJsonObject message{{QStringLiteral("op"), QStringLiteral("load")}, {QStringLiteral("url"), QStringLiteral("http://a/\n")}};
    const QByteArray encoded = encodePayMessage(message);
    EXPECT_EQ(encoded.count('\n'), 1);
    EXPECT_TRUE(encoded.endsWith('\n'));
    QString error;
    EXPECT_EQ(decodePayMessage(encoded.chopped(1), &error), message);
    for (const char* bad : {"", "not json", "[1]", "{\"op\":1}", "{\"url\":\"x\"}", "{\"op\":\"a\""}) {
        SCOPED_TRACE(bad);
        error.clear();
        EXPECT_FALSE(decodePayMessage(bad, &error));
        EXPECT_FALSE(error.isEmpty());
    }
}

}  // namespace
}  // namespace norvela::testing
