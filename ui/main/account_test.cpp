// Account area, web pages, the pay page's script function, heartbeat and sign-out.
#include "app/client_state.h"
#include "app/debug_log.h"
#include "common/text_codec.h"
#include "service/endpoints.h"
#include "service/request_worker.h"
#include "ui/main/feature_test_support.h"
#include "ui/main/pay_view.h"
#include "ui/main/signin_flow.h"

#include <QAbstractButton>
#include <QLabel>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace norvela::testing {
namespace {

class AccountTest : public DevServiceSuite {};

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
    EXPECT_TRUE(w->m_noticeTimer->isActive());

    // A heartbeat on demand reaches the service and shows the counts.
    norvela::startHeartbeat();
    ASSERT_TRUE(waitUntil([&] { return !labelText(w.dlg(), "ID_sht_userDevCount").isEmpty(); }));
    EXPECT_TRUE(labelText(w.dlg(), "ID_sht_userDevCount").startsWith(QStringLiteral("总数量:5    已使用:")));

    const int signOutsBefore = s_service->log().count(QStringLiteral("login_out -> ret 0"));
    click(w.dlg(), "ID_ExitLogin");
    EXPECT_FALSE(w->m_signedIn);
    EXPECT_FALSE(w->m_heartbeatTimer->isActive());
    EXPECT_FALSE(w->m_noticeTimer->isActive());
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
    w->loadPayPage();
    ASSERT_TRUE(w->m_payView);
    const QString session = QString::fromStdString(ClientState::instance().sessionIdCopy());
    ASSERT_TRUE(waitUntil(
        [&] { return w->m_payView->loadFinished() && w->m_payView->url().toString().endsWith(session); },
        30000));

    const int loads = w->m_payPageLoads;
    const int finished = w->m_payView->loadCount();
    ClientState::instance().purchasedCount = 0;
    w->m_payView->runScript(QStringLiteral("alipay_Jump('pay_status', 'success')"));
    ASSERT_TRUE(waitUntil([&] { return ClientState::instance().purchasedCount == 2; }, 15000));
    EXPECT_EQ(w->m_payPageLoads, loads + 1);
    // The jump reloads the page. A script run while that reload is under way can land in
    // the new document before the page's own script is in place there, where the
    // browser's window.open (which knows no target rule) would take both windows below
    // in either order: wait for the reloaded page first.
    ASSERT_TRUE(waitUntil([&] { return w->m_payView->loadCount() > finished && w->m_payView->loadFinished(); },
                          30000));
    EXPECT_EQ(ClientState::instance().jsArg1, u"pay_status");
    EXPECT_EQ(ClientState::instance().jsArg2, u"success");

    const QString address = QString::fromStdU16String(s_service->baseUrl()) + QStringLiteral("/pages/alipay?plan=month");
    w->m_payView->runScript(QStringLiteral("alipay_Jump('%1', 'alipay_Jump')").arg(address));
    ASSERT_TRUE(waitUntil([&] { return w.browserOpened.contains(address); }, 10000));
    // A window the page opens for a named frame opens nothing; "_blank" goes to the browser.
    w->m_payView->runScript(QStringLiteral("window.open('%1/pages/help', 'frame1'); window.open('%1/pages/index', '_blank');")
                                .arg(QString::fromStdU16String(s_service->baseUrl())));
    ASSERT_TRUE(waitUntil([&] { return w.browserOpened.size() >= 2; }, 10000));
    ASSERT_EQ(w.browserOpened.size(), 2) << w.browserOpened.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(w.browserOpened.back().endsWith(QStringLiteral("/pages/index")));
}

// True when a web-engine library is mapped into this process.
bool webEngineMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return false;
    return maps.readAll().contains("libQt6WebEngine");
}

bool payViewShows(CLoginDlg& dlg, const QString& address)
{
    return dlg.m_payView && dlg.m_payView->loadFinished() && dlg.m_payView->url() == QUrl(address);
}

// The pay view's library is loaded, and the view made, only when the page is shown; until
// then message 2068, the sign-in and the sign-out reply only record the address.
TEST_F(AccountTest, PayViewIsMadeWhenThePageIsFirstShownWithTheLatestAddress)
{
    // Each test runs as a process of its own under ctest; run together, an earlier test
    // may have loaded the library already.
    const bool loadedBefore = payViewLibraryLoaded();
    WindowUnderTest w(*s_service, true);
    TipAnswerer tips(1);
    const QString payUrl = QString::fromStdString(w->m_payPageUrl);
    ASSERT_FALSE(payUrl.isEmpty());
    EXPECT_GE(w->m_payPageLoads, 1);  // message 2068
    EXPECT_EQ(w->m_payAddress, QUrl(payUrl));
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    EXPECT_FALSE(w->m_payView);
    if (!loadedBefore) {
        EXPECT_FALSE(payViewLibraryLoaded());
        EXPECT_FALSE(webEngineMapped());
    }

    // A sign-out reply while the view does not exist only records.
    const int loads = w->m_payPageLoads;
    w->OnTreadNormal_Back(resultWith(R"({"ret":0})", 1), 0);
    EXPECT_EQ(w->m_payPageLoads, loads + 1);
    EXPECT_FALSE(w->m_payView);

    // The page shown: the view loads the address with the session of the sign-in.
    const QString session = QString::fromStdString(ClientState::instance().sessionIdCopy());
    ASSERT_FALSE(session.isEmpty());
    w->showPage(4);
    ASSERT_TRUE(w->m_payView);
    EXPECT_TRUE(payViewLibraryLoaded());
    EXPECT_TRUE(webEngineMapped());
    EXPECT_EQ(w->m_payAddress, QUrl(payUrl + session));
    ASSERT_TRUE(waitUntil([&] { return payViewShows(w.dlg(), payUrl + session); }, 30000));

    // From now on every rule reloads the view: showing the page again, the sign-out reply.
    for (const char* rule : {"page shown again", "sign-out reply"}) {
        SCOPED_TRACE(rule);
        const int finished = w->m_payView->loadCount();
        if (QLatin1String(rule) == QLatin1String("page shown again")) {
            w->showPage(1);
            w->showPage(4);
        } else {
            w->OnTreadNormal_Back(resultWith(R"({"ret":0})", 1), 0);
        }
        ASSERT_TRUE(waitUntil([&] { return w->m_payView->loadCount() > finished && w->m_payView->loadFinished(); },
                              30000));
    }
}

// Hidden for a while, the view goes (and with it the renderer); shown again, it comes back
// with the recorded address. Shown again before the time is up, it stays.
TEST_F(AccountTest, PayViewIsReleasedWhenThePageStaysHidden)
{
    WindowUnderTest w(*s_service, true);
    const QString address = QString::fromStdString(w->m_payPageUrl);
    w->m_payReleaseDelayMs = 600000;
    w->showPage(4);
    ASSERT_TRUE(w->m_payView);
    ASSERT_TRUE(waitUntil([&] { return payViewShows(w.dlg(), address); }, 30000));
    w->showPage(2);
    w->showPage(1);  // another page change does not push the release back
    ASSERT_TRUE(w->m_payReleaseTimer && w->m_payReleaseTimer->isActive());
    const int remaining = w->m_payReleaseTimer->remainingTime();
    w->showPage(4);
    EXPECT_FALSE(w->m_payReleaseTimer->isActive());
    EXPECT_GT(remaining, 0);
    ASSERT_TRUE(w->m_payView);

    w->m_payReleaseDelayMs = 10;
    const QPointer<QObject> widget = w->m_payView->widget();
    w->showPage(3);
    ASSERT_TRUE(waitUntil([&] { return !w->m_payView && !widget; }, 10000));
    EXPECT_EQ(w->m_payAddress, QUrl(address));
    // While hidden, a reload rule only records again.
    w->loadPayPage();
    EXPECT_FALSE(w->m_payView);

    w->showPage(4);
    ASSERT_TRUE(w->m_payView);
    EXPECT_NE(w->m_payView->widget(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return payViewShows(w.dlg(), address); }, 30000));
}

// Without its library the pay page says so in plain text, the debug log gets the
// loader's reason, and the window goes on.
TEST_F(AccountTest, PayPageWithoutItsLibrarySaysSo)
{
    WindowUnderTest w(*s_service, true);
    QTemporaryDir dir;
    setDebugLogFolder(dir.path().toStdString());
    w->m_payLibrary = dir.filePath(QStringLiteral("missing/norvela_payview"));
    w->showPage(4);
    setDebugLogFolder({});
    EXPECT_FALSE(w->m_payView);
    ASSERT_TRUE(w->m_payUnavailable);
    EXPECT_EQ(w->m_payUnavailable->text(), QStringLiteral("支付页面无法加载"));
    EXPECT_EQ(w->m_payUnavailable->parentWidget(), w->element(QStringLiteral("@ID_ui_payPage")));
    QFile log(dir.filePath(QStringLiteral("yx.li")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    EXPECT_TRUE(logged.contains(QByteArray::fromStdString(utf8ToAnsi("支付页面加载失败"))));
    EXPECT_TRUE(logged.contains("missing/norvela_payview")) << logged.toStdString();

    // Shown again, it tries again and still shows one text.
    w->showPage(1);
    w->showPage(4);
    EXPECT_FALSE(w->m_payView);
    int texts = 0;
    for (QLabel* label : w->element(QStringLiteral("@ID_ui_payPage"))->findChildren<QLabel*>())
        texts += label->text() == QStringLiteral("支付页面无法加载");
    EXPECT_EQ(texts, 1);
    EXPECT_TRUE(w->windowAlive());
}

}  // namespace
}  // namespace norvela::testing
