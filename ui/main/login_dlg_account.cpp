// The account area, the drop-down menu entries, the option page, the web pages and the
// pay page's messages (its state: PayPage), with the messages of their request workers.
#include "ui/main/login_dlg.h"

#include "app/client_state.h"
#include "app/debug_log.h"
#include "app/message_bus.h"
#include "platform/platform.h"
#include "service/endpoints.h"
#include "service/request_signing.h"
#include "ui/kit/item_model.h"
#include "ui/main/ansi_qstring.h"
#include "ui/main/pay_process_view.h"
#include "ui/main/signin_flow.h"
#include "ui/main/window_messages.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QUrl>

namespace norvela {

namespace {

void setLabel(const CLoginDlg& dlg, const char* id, const QString& value)
{
    QWidget* w = dlg.element(QString::fromLatin1(id));
    if (auto* l = qobject_cast<QLabel*>(w)) l->setText(value);
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(value);
    else if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(value);
}

}  // namespace

void CLoginDlg::setupOptionPage()
{
    bindElement(QStringLiteral("ID_Btn_UserCenter"), ui::UiEvent::Click, &CLoginDlg::OnBtn_UserCenter);
    bindElement(QStringLiteral("ID_BtnVistHomepage"), ui::UiEvent::Click, &CLoginDlg::OnBtnVistHomepage);
    bindElement(QStringLiteral("ID_BtnSystemsetBack"), ui::UiEvent::Click, &CLoginDlg::OnBtnSystemsetBack);
    bindElement(QStringLiteral("@ID_btn_loginout"), ui::UiEvent::Click, &CLoginDlg::OnBtnSystemsetBack);
    // The choices as the settings hold them; a click changes them there.
    const auto& st = ClientState::instance();
    const std::pair<const char*, bool> choices[] = {
        {"@ID_btn_virtualmac", st.useVirtualMac}, {"@ID_btn_hidetotask", st.hideToTask}, {"@ID_btn_reuseLastIP", st.reuseIp}};
    for (const auto& [id, on] : choices) {
        if (auto* b = elementAs<QAbstractButton>(QString::fromLatin1(id))) {
            const QSignalBlocker block(b);
            b->setChecked(on);
        }
        bindElement(QString::fromLatin1(id), ui::UiEvent::CheckChanged, &CLoginDlg::OnBtnChkOption);
    }
}

void CLoginDlg::setupAccountElements()
{
    for (const char* id : {"ID_UserNameText", "ID_Viptext", "ID_Text_LastTime", "ID_sht_userDevCount"})
        if (auto* l = elementAs<QLabel>(QString::fromLatin1(id))) l->clear();
    bindElement(QStringLiteral("ID_Btn_Recharge"), ui::UiEvent::Click, &CLoginDlg::OnBtn_Recharge);
    bindElement(QStringLiteral("ID_Btn_MealPay"), ui::UiEvent::Click, &CLoginDlg::OnBtn_MealPay);
    bindElement(QStringLiteral("ID_TovaskerLogo"), ui::UiEvent::LButtonUp, &CLoginDlg::OnBtnVistHomepage);
    bindElement(QStringLiteral("ID_UserInfo"), ui::UiEvent::Click, &CLoginDlg::OnBtn_AmendBind);
    bindElement(QStringLiteral("ID_Shop"), ui::UiEvent::Click, &CLoginDlg::OnBtn_Recharge);
    bindElement(QStringLiteral("ID_mainPage"), ui::UiEvent::Click, &CLoginDlg::OnBtnVistHomepage);
    bindElement(QStringLiteral("ID_ExitLogin"), ui::UiEvent::Click, &CLoginDlg::OnBtnSystemsetBack);
    bindElement(QStringLiteral("ID_btn_jumpMainWeb"), ui::UiEvent::Click, &CLoginDlg::OnBtnJumpMainWeb);
    bindElement(QStringLiteral("ID_btn_regAgreement"), ui::UiEvent::Click, &CLoginDlg::OnBtn_RegAgreement);
    m_elements.setVisible(QStringLiteral("ID_ExitLogin"), false);
    m_elements.setVisible(QStringLiteral("ID_btn_jumpMainWeb"), false);

    m_heartbeatTimer = new QTimer(this);
    m_heartbeatTimer->setInterval(10000);
    connect(m_heartbeatTimer, &QTimer::timeout, this, [] { norvela::startHeartbeat(); });
}

// ---------------------------------------------------------------------------------
// Web pages

void CLoginDlg::openWebPage(const std::u16string& action)
{
    if (action == u"register") startRegisterPage();
    else startJumpUrl(action);
}

bool CLoginDlg::OnBtn_Recharge(QWidget*, QEvent*)
{
    if (ClientState::instance().sessionIdCopy().empty()) {
        showSignInOverlay();
        for (const char* id : {"ID_BtnUserName_001", "ID_BtnUserName_002", "ID_PhoneNum", "ID_BtnpictureCheck",
                               "ID_BtnPhoneCheck"})
            setLabel(*this, id, QString());
        if (QWidget* send = element(QStringLiteral("ID_PhoneCode"))) send->setEnabled(true);
        return true;
    }
    openWebPage(u"pay");
    return true;
}

bool CLoginDlg::OnBtn_AmendBind(QWidget*, QEvent*)
{
    if (ClientState::instance().sessionIdCopy().empty()) {
        m_elements.setVisible(QStringLiteral("ID_Ele_BeforLogin"), true);
        m_elements.setVisible(QStringLiteral("ID_LoginFull"), true);
        for (const char* id : {"ID_BtnUserName_001", "ID_BtnUserName_002", "ID_PhoneNum", "ID_BtnpictureCheck",
                               "ID_BtnPhoneCheck"})
            setLabel(*this, id, QString());
        if (QWidget* send = element(QStringLiteral("ID_PhoneCode"))) send->setEnabled(true);
        return true;
    }
    openWebPage(u"ucenter");
    return true;
}

void CLoginDlg::closeDropDownMenu()
{
    // The menu button toggles: clicking it while the menu is closed would open it.
    if (m_menuClosed) return;
    if (auto* menu = elementAs<QAbstractButton>(QStringLiteral("ID_Btn_PopupMenu"))) menu->click();
}

bool CLoginDlg::OnBtn_MealPay(QWidget*, QEvent*)
{
    openWebPage(u"pay");
    closeDropDownMenu();
    return true;
}

bool CLoginDlg::OnBtn_UserCenter(QWidget*, QEvent*)
{
    openWebPage(u"ucenter");
    closeDropDownMenu();
    return true;
}

bool CLoginDlg::OnBtnJumpMainWeb(QWidget* sender, QEvent* event)
{
    return OnBtn_UserCenter(sender, event);
}

bool CLoginDlg::OnBtnVistHomepage(QWidget*, QEvent*)
{
    openWebPage(u"index");
    return true;
}

void CLoginDlg::openHelpPage()
{
    openWebPage(u"help");
}

bool CLoginDlg::OnBtn_RegAgreement(QWidget*, QEvent*)
{
    openWebPage(u"agreement");
    return true;
}

std::intptr_t CLoginDlg::OnJumpUrl_Success(std::uintptr_t wParam, std::intptr_t)
{
    const auto result = takeRequestResult(wParam);
    if (!result) return 0;
    const JumpUrlReply r = readJumpUrlReply(result->text);
    if (!r.parsed) return 0;
    if (!r.succeeded) {
        showTipMessage(fromAnsi(r.msg));
        return 0;
    }
    openInBrowser(r.url);
    return 0;
}

bool CLoginDlg::openInBrowser(const std::string& ansiAddress)
{
    return openInBrowser(fromAnsi(ansiAddress));
}

bool CLoginDlg::openInBrowser(const QString& address)
{
    auto box = [this](const QString& text) {
        if (m_services.messageBox) m_services.messageBox(text, QStringLiteral("error"));
        else QMessageBox::warning(nullptr, QStringLiteral("error"), text);
    };
    if (address.isEmpty()) {
        box(QStringLiteral("地址不可为空"));
        return false;
    }
    const QUrl url(address, QUrl::StrictMode);
    bool opened = false;
    if (isWebAddress(url)) {
        if (m_services.openInBrowser) {
            m_services.openInBrowser(url.toString(QUrl::FullyEncoded).toStdU16String());
            opened = true;
        } else {
            opened = QDesktopServices::openUrl(url);
        }
    }
    if (!opened) {
        // The box runs its own loop, in which a page may ask again: those stay unseen.
        if (m_addressBoxOpen) {
            writeDebugLog("address box already shown, another failed jump: " + toAnsi(address));
            return false;
        }
        m_addressBoxOpen = true;
        box(QStringLiteral("跳转地址失败"));
        m_addressBoxOpen = false;
        return false;
    }
    return true;
}

// Only web addresses from the service are handed to the browser; anything else (a
// local file, a script: or custom-scheme address) could start a program.
bool CLoginDlg::isWebAddress(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

// ---------------------------------------------------------------------------------
// The pay page (its state: PayPage)

std::intptr_t CLoginDlg::OnJsback_Jump(std::uintptr_t, std::intptr_t)
{
    m_pay->onScriptCall();
    return 0;
}

std::intptr_t CLoginDlg::OnGetUserInfo(std::uintptr_t wParam, std::intptr_t)
{
    const auto result = takeRequestResult(wParam);
    if (!result) return 0;
    const UserInfoReply r = readUserInfoReply(result->text);
    if (!r.parsed) {
        writeDebugLog(utf8ToAnsi("获取用户信息错误： 解析失败！"));
        return 0;
    }
    if (!r.succeeded) {
        writeDebugLog(utf8ToAnsi("获取用户信息错误： ") + r.msg);
        return 0;
    }
    if (r.vipTimeText != "1970-01-01") {
        setLabel(*this, "ID_Viptext", QStringLiteral("VIP:"));
        setLabel(*this, "ID_Text_LastTime", fromAnsi(r.vipTimeText));
        setLabel(*this, "ID_Btn_Recharge", QStringLiteral("续费"));
    }
    auto& st = ClientState::instance();
    {
        const auto guard = st.lockIdentity();  // requests on other threads sign with it
        st.userId = r.id;
    }
    st.vipTime = r.vipTime;
    st.serverTime = r.curTime;
    st.signInTick = platform::tickCount();
    m_elements.setVisible(QStringLiteral("ID_loginbtn2"), false);
    m_elements.setVisible(QStringLiteral("ID_loginbtn1"), false);
    for (const char* id : {"ID_loginbtn1", "ID_loginbtn2"})
        if (QWidget* w = element(QString::fromLatin1(id))) w->setEnabled(false);
    m_elements.setVisible(QStringLiteral("ID_LoginFull"), false);
    m_elements.setVisible(QStringLiteral("ID_btn_jumpMainWeb"), true);
    st.purchasedCount = static_cast<int>(r.num);
    if (m_window) m_window->update();
    return 0;
}

// ---------------------------------------------------------------------------------
// Heartbeat

void CLoginDlg::startHeartbeat()
{
    // One timer however often sign-in starts it.
    if (!m_heartbeatTimer->isActive()) m_heartbeatTimer->start();
}

void CLoginDlg::stopHeartbeat()
{
    m_heartbeatTimer->stop();
}

std::intptr_t CLoginDlg::OnHeartbeat(std::uintptr_t wParam, std::intptr_t)
{
    const auto result = takeRequestResult(wParam);
    if (!result) return 0;
    const HeartbeatReply r = readHeartbeatReply(result->text);
    if (!r.parsed) {
        writeDebugLog(utf8ToAnsi("获取用户信息错误： 解析失败！"));
        return 0;
    }
    writeDebugLog("ping back: " + result->text);
    // The label repaints itself when its text changes; an unchanged count every ten
    // seconds costs no painting at all.
    setLabel(*this, "ID_sht_userDevCount", deviceCountText(ClientState::instance().purchasedCount, r.allNum));
    return 0;
}

// ---------------------------------------------------------------------------------
// Options and sign-out

bool CLoginDlg::OnBtnChkOption(QWidget* sender, QEvent*)
{
    auto* box = qobject_cast<QAbstractButton*>(sender);
    if (!box) return true;
    auto& st = ClientState::instance();
    const QString id = sender->objectName();
    if (id == QLatin1String("@ID_btn_virtualmac")) st.useVirtualMac = box->isChecked();
    else if (id == QLatin1String("@ID_btn_hidetotask")) st.hideToTask = box->isChecked();
    else if (id == QLatin1String("@ID_btn_reuseLastIP")) st.reuseIp = box->isChecked();
    return true;
}

bool CLoginDlg::OnBtnSystemsetBack(QWidget*, QEvent*)
{
    auto& st = ClientState::instance();
    // The request below runs on a worker after this handler has cleared the session:
    // it goes out as the user who signs out, taken now.
    auto identity = std::make_shared<HeaderInputs>(currentHeaderInputs());

    m_signedIn = false;
    if (m_services.stopUsageRecord) m_services.stopUsageRecord();
    stopHeartbeat();
    for (const char* id : {"ID_loginbtn1", "ID_loginbtn2"})
        if (QWidget* w = element(QString::fromLatin1(id))) w->setEnabled(true);
    m_elements.setVisible(QStringLiteral("ID_loginbtn2"), true);
    m_elements.setVisible(QStringLiteral("ID_loginbtn1"), true);
    m_elements.setVisible(QStringLiteral("ID_btn_jumpMainWeb"), false);
    setLabel(*this, "ID_UserNameText", QString());

    auto task = std::make_unique<RequestTask>();
    task->target = RequestTarget::MainWindow;
    task->message = kMsgSignOutBack;
    task->path = u"hang/server/login_out";
    task->label = utf8ToAnsi("退出接口");
    task->tag2 = 1;
    if (!identity->sessionId.empty()) task->identity = identity;
    startRequest(std::move(task));

    if (m_services.stopEngine) m_services.stopEngine();
    m_timers.stop(1102);
    m_programs->clearProcesses();
    m_elements.setVisible(QStringLiteral("ID_ExitLogin"), false);
    showSignInOverlay();
    if (QWidget* w = element(QStringLiteral("ID_Ele_BeforLogin"))) w->update();
    if (QWidget* w = element(QStringLiteral("ID_Ele_AfterLogin"))) w->update();
    {
        const auto guard = st.lockIdentity();
        st.sessionId.clear();
        st.signedIn = 0;
    }
    for (const char* id : {"ID_Viptext", "ID_Text_LastTime", "ID_sht_userDevCount"}) setLabel(*this, id, QString());
    m_notices->stopPoller();
    m_notices->setAdvertSession(std::string());
    return true;
}

std::intptr_t CLoginDlg::OnTreadNormal_Back(std::uintptr_t wParam, std::intptr_t)
{
    const auto result = takeRequestResult(wParam);
    if (!result || result->tag2 != 1) return 0;
    if (!parseJson(result->text)) return 0;
    m_pay->load();
    // A sign-in that finished while the reply was on its way keeps its session.
    if (!m_signedIn) ClientState::instance().setSessionId(std::string());
    return 0;
}

}  // namespace norvela
