// Sign-in, registration and the verification codes: the overlay's two panels and the
// messages of the sign-in, registration and account-check workers.
#include "ui/main/login_dlg.h"

#include "app/client_state.h"
#include "app/membership.h"
#include "app/message_bus.h"
#include "app/settings.h"
#include "app/startup_phase.h"
#include "common/scramble.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "service/endpoints.h"
#include "ui/main/ansi_qstring.h"
#include "ui/main/signin_flow.h"
#include "ui/main/window_messages.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QStyle>

namespace norvela {

namespace {

// Workers only touch ClientState and the message bus, never the window; they are counted
// with the request threads, so the exit sequence stops and waits for them.
template <class F>
bool runWorker(F&& body)
{
    // A worker may own its request outright: held in a shared box, as std::function copies.
    auto box = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
    return runInBackground([box] { (*box)(); });
}

// What the sign-in fields hold is what is sent: their limit is the request buffer's.
constexpr int kSignInBuffer = 32;

QString text(const CLoginDlg& dlg, const char* id, int buffer)
{
    auto* e = dlg.elementAs<QLineEdit>(QString::fromLatin1(id));
    return e ? cutToBuffer(e->text(), buffer) : QString();
}

void setText(const CLoginDlg& dlg, const char* id, const QString& value)
{
    QWidget* w = dlg.element(QString::fromLatin1(id));
    if (auto* l = qobject_cast<QLabel*>(w)) l->setText(value);
    else if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(value);
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(value);
}

void redraw(const CLoginDlg& dlg, const char* id)
{
    if (QWidget* w = dlg.element(QString::fromLatin1(id))) w->update();
}

// The message box has two looks: an error (red) and a note that work is under way.
void setTone(QWidget* w, bool progress)
{
    if (!w) return;
    const QVariant tone = progress ? QVariant(QStringLiteral("progress")) : QVariant();
    if (w->property("tone") == tone) return;
    w->setProperty("tone", tone);
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

void setRegisterButtonBusy(const CLoginDlg& dlg, bool busy)
{
    if (QWidget* b = dlg.element(QStringLiteral("ID_RegisterAndLogin"))) b->setEnabled(!busy);
}

}  // namespace

void CLoginDlg::setupSignInElements()
{
    bindElement(QStringLiteral("ID_btn_movelogin"), ui::UiEvent::Click, &CLoginDlg::OnBtn_movelogin);
    bindElement(QStringLiteral("ID_btn_movereg"), ui::UiEvent::Click, &CLoginDlg::OnBtn_movereg);
    bindElement(QStringLiteral("ID_Btn_LoginClick"), ui::UiEvent::Click, &CLoginDlg::OnBtnLoginClick);
    bindElement(QStringLiteral("ID_Btn_Register"), ui::UiEvent::Click, &CLoginDlg::OnBtnRegisterClick);
    bindElement(QStringLiteral("ID_ForgetCode"), ui::UiEvent::Click, &CLoginDlg::OnBtnFogetCode);
    bindElement(QStringLiteral("ID_ChangeCode"), ui::UiEvent::Click, &CLoginDlg::OnChangeCodeBtnClick);
    bindElement(QStringLiteral("ID_PhoneCode"), ui::UiEvent::Click, &CLoginDlg::OnBtnSendMsg);
    bindElement(QStringLiteral("ID_RegisterAndLogin"), ui::UiEvent::Click, &CLoginDlg::OnBtnRegisterAndLogin);
    // The workers' "no reply" notices: posted, so no worker waits for the user.
    m_messageTable[kMsgSignInNoReply] = &CLoginDlg::OnSignInNoReply;
    m_messageTable[kMsgRegisterNoReply] = &CLoginDlg::OnRegisterNoReply;

    m_elements.setVisible(QStringLiteral("ID_regmove"), false);
    m_elements.setVisible(QStringLiteral("ID_mainreg"), false);
    m_elements.setVisible(QStringLiteral("ID_PhoneCodeFull"), false);
    for (const char* id : {"ID_loginerrorbox", "ID_loginerrorpic", "ID_loginerrortext", "ID_regerrorbox",
                           "ID_regerrorpic", "ID_regerrortext"})
        m_elements.setVisible(QString::fromLatin1(id), false);
    if (auto* b = elementAs<QAbstractButton>(QStringLiteral("ID_Btn_LoginClick"))) b->setEnabled(false);
    if (auto* c = elementAs<QAbstractButton>(QStringLiteral("ID_chk_regAgreement"))) c->setChecked(true);
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_EditName"))) {
        e->setPlaceholderText(QStringLiteral("请输入用户名"));
        e->setMaxLength(kSignInBuffer - 1);
    }
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_EditCode"))) {
        e->setPlaceholderText(QStringLiteral("请输入密码"));
        e->setMaxLength(kSignInBuffer - 1);
        e->setEchoMode(QLineEdit::Password);
    }
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_BtnUserName_001"))) e->setMaxLength(13);
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_BtnUserName_002"))) {
        e->setMaxLength(30);
        e->setEchoMode(QLineEdit::Password);
    }
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_BtnpictureCheck"))) e->setMaxLength(4);
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_PhoneNum"))) e->setMaxLength(11);
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_BtnPhoneCheck"))) e->setMaxLength(6);

    m_smsTimer = new QTimer(this);
    m_smsTimer->setInterval(1000);
    // Like the native timer it stands for, each tick is a sent message to the window.
    connect(m_smsTimer, &QTimer::timeout, this, [] { MessageBus::instance().send(wm::kMsgSendMsgSuccess, 0, 0); });
}

void CLoginDlg::showLoginMessage(const QString& message, bool progress)
{
    // The box's picture and text first, while the box may still be hidden: each child
    // shown in a visible window asks the display server where the pointer is (a round
    // trip, long while the server draws the window's first frame); shown with their box
    // they are asked about once.
    for (const char* id : {"ID_loginerrorpic", "ID_loginerrortext", "ID_loginerrorbox"}) {
        m_elements.setVisible(QString::fromLatin1(id), true);
        setTone(element(QString::fromLatin1(id)), progress);
    }
    setText(*this, "ID_loginerrortext", message);
    if (QWidget* box = element(QStringLiteral("ID_loginerrorbox"))) box->raise();
}

void CLoginDlg::showRegMessage(const QString& message)
{
    for (const char* id : {"ID_regerrorpic", "ID_regerrortext", "ID_regerrorbox"})  // as above
        m_elements.setVisible(QString::fromLatin1(id), true);
    setText(*this, "ID_regerrortext", message);
    if (QWidget* box = element(QStringLiteral("ID_regerrorbox"))) box->raise();
}

// ---------------------------------------------------------------------------------
// The two panels

bool CLoginDlg::OnBtn_movelogin(QWidget*, QEvent*)
{
    m_elements.setVisible(QStringLiteral("ID_loginmove"), true);
    m_elements.setVisible(QStringLiteral("ID_mainlogin"), true);
    m_elements.setVisible(QStringLiteral("ID_regmove"), false);
    m_elements.setVisible(QStringLiteral("ID_mainreg"), false);
    redraw(*this, "ID_Ele_BeforLogin");
    if (auto* b = elementAs<QAbstractButton>(QStringLiteral("ID_btn_movelogin"))) b->setChecked(true);
    return true;
}

bool CLoginDlg::OnBtn_movereg(QWidget*, QEvent*)
{
    m_elements.setVisible(QStringLiteral("ID_loginmove"), false);
    m_elements.setVisible(QStringLiteral("ID_mainlogin"), false);
    m_elements.setVisible(QStringLiteral("ID_regmove"), true);
    m_elements.setVisible(QStringLiteral("ID_mainreg"), true);
    if (auto* b = elementAs<QAbstractButton>(QStringLiteral("ID_btn_movereg"))) b->setChecked(true);
    refreshPictureCode();
    redraw(*this, "ID_Ele_BeforLogin");
    return true;
}

bool CLoginDlg::OnChangeCodeBtnClick(QWidget*, QEvent*)
{
    refreshPictureCode();
    redraw(*this, "ID_Ele_BeforLogin");
    return true;
}

bool CLoginDlg::OnBtnRegisterClick(QWidget*, QEvent*)
{
    openWebPage(u"register");
    return true;
}

bool CLoginDlg::OnBtnFogetCode(QWidget*, QEvent*)
{
    openWebPage(u"forget");
    return true;
}

void CLoginDlg::refreshPictureCode()
{
    // Downloaded off the window's thread: a service that stalls never freezes the window.
    runOffWindow([] { return requestPictureCode(); },
                 [](CLoginDlg& dlg, std::optional<std::vector<std::uint8_t>> bytes) { dlg.showPictureCode(bytes); });
}

void CLoginDlg::showPictureCode(const std::optional<std::vector<std::uint8_t>>& bytes)
{
    if (!bytes) return;
    // The picture is expected to be small; only its first 10240 bytes are read.
    const auto size = static_cast<int>(std::min<std::size_t>(bytes->size(), 10240));
    QPixmap picture;
    if (!picture.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<uint>(size))) return;
    m_pictureCode = picture;
    if (auto* pic = elementAs<QLabel>(QStringLiteral("ID_pic"))) {
        pic->setScaledContents(true);
        pic->setPixmap(m_pictureCode);
    }
    redraw(*this, "ID_Ele_BeforLogin");
}

// ---------------------------------------------------------------------------------
// Sign-in

bool CLoginDlg::OnBtnLoginClick(QWidget*, QEvent*)
{
    auto& st = ClientState::instance();
    if (st.signInState != "unclick") return true;
    showLoginMessage(QStringLiteral("正在登录中,请稍候"), true);
    redraw(*this, "ID_loginmove");
    st.signInState = "click";

    auto request = std::make_unique<SignInRequest>();
    request->account = toWide(text(*this, "ID_EditName", kSignInBuffer));
    request->password = toWide(text(*this, "ID_EditCode", kSignInBuffer));
    st.accountName = request->account;
    st.password = wideToAnsi(request->password);

    const bool started = runWorker([request = std::move(request)]() mutable {
        std::string reply = requestSignIn(request->account, request->password);  // 10 attempts, 200 ms apart
        auto& bus = MessageBus::instance();
        if (reply.empty()) {
            ClientState::instance().appendErrorLine(utf8ToAnsi("登录接口返回值为空"));
            bus.post(kMsgSignInNoReply, 0, 0);
            return;
        }
        request->reply = utf8ToAnsi(reply);
        // The handler takes the request over; the bus frees it when nobody listened.
        bus.send(wm::kMsgLoginSucceed, std::move(request));
    });
    if (!started) st.signInState = "unclick";
    st.savePass = "1";
    return true;
}

std::intptr_t CLoginDlg::OnSignInNoReply(std::uintptr_t, std::intptr_t)
{
    // The word is cleared first: the user may click again while the tip is still open.
    ClientState::instance().signInState = "unclick";
    showTipMessage(QStringLiteral("获取返回信息失败,请检查网络是否可用!"));
    return 0;
}

std::intptr_t CLoginDlg::OnLoginSucceed(std::uintptr_t wParam, std::intptr_t)
{
    const auto request = MessageBus::take<SignInRequest>(wParam);
    if (!request) return 0;
    ClientState::instance().signInState = "unclick";
    showLoginMessage(QStringLiteral("正在登录中,请稍候"), true);
    processSignInReply(request->reply, request->account, request->password);
    return 1;
}

void CLoginDlg::processSignInReply(const std::string& reply, const std::u16string& account,
                                   const std::u16string& password)
{
    const SignInReply r = readSignInReply(reply, ReplyEncoding::Ansi);
    if (!r.parsed) return;
    if (r.retText != "0") {
        showLoginMessage(fromAnsi(r.msg));
        redraw(*this, "ID_Ele_BeforLogin");
        return;
    }
    if (r.codeText != "1") return;

    auto& st = ClientState::instance();
    const std::string& vip = r.info.vipTimeText;
    if (vip != "1970-01-01") {
        setText(*this, "ID_Viptext", QStringLiteral("VIP:"));
        setText(*this, "ID_Text_LastTime", fromAnsi(vip));
        setText(*this, "ID_Btn_Recharge", QStringLiteral("续费"));
    }
    {
        // One change for requests on other threads: the new session always with its user.
        const auto guard = st.lockIdentity();
        st.sessionId = r.sessionId;
        st.userId = r.info.id;
        st.signedIn = 1;
        // Kept in the ANSI code page like every stored text (cutting each character to its
        // low byte would save a wrong password for any non-ASCII one).
        st.userName = wideToAnsi(account);
        st.password = wideToAnsi(password);
        st.userName = r.info.username;
    }
    st.vipTime = r.info.vipTime;
    st.serverTime = r.info.curTime;
    st.signInTick = platform::tickCount();

    m_elements.setVisible(QStringLiteral("ID_loginbtn2"), false);
    // Signed in, the title bar offers no sign-in: the user centre link takes its place.
    m_elements.setVisible(QStringLiteral("ID_loginbtn1"), false);
    setText(*this, "ID_UserNameText", fromAnsi(st.userName));
    for (const char* id : {"ID_loginbtn1", "ID_loginbtn2"})
        if (QWidget* w = element(QString::fromLatin1(id))) w->setEnabled(false);
    m_elements.setVisible(QStringLiteral("ID_LoginFull"), false);
    m_elements.setVisible(QStringLiteral("ID_btn_jumpMainWeb"), true);
    m_elements.setVisible(QStringLiteral("ID_ExitLogin"), true);
    st.purchasedCount = static_cast<int>(r.info.num);

    if (m_services.startUsageRecord) m_services.startUsageRecord();
    startHeartbeat();
    m_notices->startPoller();
    linePage().restartEngineWithProgress();
    m_signedIn = true;
    m_notices->setAdvertSession(r.sessionId);

    m_elements.setVisible(QStringLiteral("ID_loginerrorbox"), false);
    setText(*this, "ID_loginerrortext", QString());
    setSignedInView(false, true);
    scheduleMemoryRelease();  // the sign-in's replies are read and gone, the view is drawn then
    markStartupPhase("signed-in");

    switch (membershipReminder(vip, membershipSecondsLeft(st.vipTime, st.serverTime))) {
    case MembershipReminder::NewUser:
        setText(*this, "ID_Viptext", QStringLiteral("VIP:"));
        setText(*this, "ID_Text_LastTime", QStringLiteral("暂未购买"));
        setText(*this, "ID_Btn_Recharge", QStringLiteral("充值"));
        showTipMessage(QStringLiteral("新用户可添加客服\nQQ：4417093365\n免费领取一天试用时长"));
        break;
    case MembershipReminder::AboutToExpire: {
        const int answer = showTipChoice(QStringLiteral("您的会员即将到期，请联系客服续费。"),
                                         QStringLiteral("联系客服"), QStringLiteral("联系客服"));
        if (answer == 1) {
            openInBrowser(m_notices->serviceLink());
        } else if (answer == 2) {
            checkPageButton(QStringLiteral("@ID_btn_payweb"));
            showPage(4);
        }
        break;
    }
    case MembershipReminder::Expired:
        if (showTipChoice(QStringLiteral("您的会员已到期，为了不影响使用，请及时续费。"), QStringLiteral("立即充值"),
                          QStringLiteral("取消")) == 1) {
            checkPageButton(QStringLiteral("@ID_btn_payweb"));
            showPage(4);
        }
        break;
    case MembershipReminder::None:
        break;
    }
    saveSettings();
}

// ---------------------------------------------------------------------------------
// SMS code and its countdown

bool CLoginDlg::OnBtnSendMsg(QWidget*, QEvent*)
{
    setText(*this, "ID_regerrortext", QString());
    const QString phone = text(*this, "ID_PhoneNum", 32);
    const QString picture = text(*this, "ID_BtnpictureCheck", 32);
    if (phone.isEmpty()) {
        showRegMessage(QStringLiteral("请填写手机号码"));
        return true;
    }
    if (picture.isEmpty()) {
        showRegMessage(QStringLiteral("请填写图片验证码"));
        return true;
    }
    // Asked off the window's thread; the reply comes back to onSmsCodeReply.
    runOffWindow([phone = toWide(phone), picture = toWide(picture)] { return requestSmsCode(phone, picture); },
                 [phone](CLoginDlg& dlg, std::string reply) { dlg.onSmsCodeReply(phone, reply); });
    return true;
}

void CLoginDlg::onSmsCodeReply(const QString& phone, const std::string& reply)
{
    const auto r = readSmsCodeReply(reply);
    if (!r) return;
    static const QRegularExpression pattern(QStringLiteral("^1[0-9]{10}$"));
    if (!pattern.match(phone).hasMatch()) {
        showRegMessage(QStringLiteral("手机号格式不正确！"));
        redraw(*this, "ID_Ele_BeforLogin");
        refreshPictureCode();
        return;
    }
    setText(*this, "ID_regerrortext", fromAnsi(r->msg));
    if (r->retNumber() != 0) {
        showRegMessage(fromAnsi(r->msg));
        refreshPictureCode();
    } else {
        m_elements.setVisible(QStringLiteral("ID_regerrorbox"), false);
        m_smsCounting = true;
        if (QWidget* send = element(QStringLiteral("ID_PhoneCode"))) send->setEnabled(false);
        m_smsTimer->start();
    }
    redraw(*this, "ID_regerrorbox");
    redraw(*this, "ID_Ele_BeforLogin");
}

std::intptr_t CLoginDlg::OnSendMsg_Success(std::uintptr_t, std::intptr_t)
{
    auto* send = elementAs<QAbstractButton>(QStringLiteral("ID_PhoneCode"));
    auto* cover = elementAs<QLabel>(QStringLiteral("ID_PhoneCodeFull"));
    if (m_smsCountdown < 1) {
        if (send) {
            send->show();
            send->setEnabled(true);
            send->setText(QStringLiteral("发送"));
        }
        if (cover) cover->hide();
        m_smsCountdown = 60;
        m_smsCounting = false;
        m_smsTimer->stop();
    } else {
        if (send) send->hide();
        --m_smsCountdown;
        if (cover) {
            cover->setText(QStringLiteral("%1s重发").arg(m_smsCountdown));
            cover->show();
            cover->raise();
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------
// Registration

bool CLoginDlg::OnBtnRegisterAndLogin(QWidget*, QEvent*)
{
    if (QWidget* first = element(QStringLiteral("ID_BtnUserName_001"))) first->setFocus();
    auto& st = ClientState::instance();
    // The password field takes 30 characters and all of them are sent: the password a
    // user typed is the one that later signs in.
    st.regPassword = toWide(text(*this, "ID_BtnUserName_002", 31));
    st.regPhone = toWide(text(*this, "ID_PhoneNum", 30));
    st.regPictureCode = toWide(text(*this, "ID_BtnpictureCheck", 30));
    st.regSmsCode = toWide(text(*this, "ID_BtnPhoneCheck", 30));
    auto* agreement = elementAs<QAbstractButton>(QStringLiteral("ID_chk_regAgreement"));

    QString failure;
    if (st.regPhone.empty()) failure = QStringLiteral("手机号不能为空!");
    else if (!agreement || !agreement->isChecked()) failure = QStringLiteral("请先阅读并同意用户许可协议!");
    else if (st.regPassword.empty()) failure = QStringLiteral("密码不能为空!");
    else if (st.regPictureCode.empty()) failure = QStringLiteral("验证码不能为空!");
    else if (st.regSmsCode.empty()) failure = QStringLiteral("短信验证码不能为空!");
    if (!failure.isEmpty()) {
        showRegMessage(failure);
        m_timers.start(wm::kTimerRegError, 3000);
    } else {
        setText(*this, "ID_RegisterAndLogin", QStringLiteral("正在注册..."));
        m_elements.setVisible(QStringLiteral("ID_regerrorbox"), false);
        // One registration at a time: a second click would send it twice and two workers
        // would write the same reply at once.
        setRegisterButtonBusy(*this, true);
        const std::u16string password = st.regPassword, phone = st.regPhone, smsCode = st.regSmsCode,
                             pictureCode = st.regPictureCode;
        const bool started = runWorker([password, phone, smsCode, pictureCode] {
            const std::string reply = requestRegistration(password, phone, smsCode, pictureCode);
            auto& bus = MessageBus::instance();
            if (reply.empty()) {
                ClientState::instance().appendErrorLine(utf8ToAnsi("注册接口返回值为空"));
                bus.post(kMsgRegisterNoReply, 0, 0);
                return;
            }
            // The reply travels with the message; the bus frees it when nobody took it.
            bus.send(wm::kMsgRegisterSucceed, std::make_unique<std::string>(reply));
        });
        if (!started) setRegisterButtonBusy(*this, false);
    }
    if (m_window) m_window->update();
    return true;
}

std::intptr_t CLoginDlg::OnRegisterNoReply(std::uintptr_t, std::intptr_t)
{
    // After the box the user may try again; the label keeps "正在注册..." until then.
    const QPointer<CLoginDlg> alive(this);
    if (m_services.messageBox) m_services.messageBox(QStringLiteral("获取返回信息失败,请检查网络是否可用!"), QStringLiteral("提示"));
    else QMessageBox::information(m_window.data(), QStringLiteral("提示"), QStringLiteral("获取返回信息失败,请检查网络是否可用!"));
    if (alive) setRegisterButtonBusy(*this, false);
    return 0;
}

std::intptr_t CLoginDlg::OnRegisterSucceed(std::uintptr_t wParam, std::intptr_t)
{
    auto& st = ClientState::instance();
    const auto reply = MessageBus::take<std::string>(wParam);
    if (reply) st.regReply = std::move(*reply);
    const std::intptr_t taken = reply ? 1 : 0;
    setText(*this, "ID_RegisterAndLogin", QStringLiteral("立即注册"));
    setRegisterButtonBusy(*this, false);
    redraw(*this, "ID_RegisterAndLogin");
    const auto r = parseApiResponse(st.regReply);
    if (!r) return taken;
    if (r->retNumber() != 0) {
        st.appendErrorLine(r->msg);
        showTipMessage(fromAnsi(r->msg));
        setText(*this, "ID_RegisterAndLogin", QStringLiteral("注册"));
        redraw(*this, "ID_Ele_AfterLogin");
        redraw(*this, "ID_Btn_LoginClick");
        return taken;
    }
    setText(*this, "ID_EditName", QString::fromStdU16String(st.regPhone));
    setText(*this, "ID_EditCode", QString::fromStdU16String(st.regPassword));
    m_elements.setVisible(QStringLiteral("ID_mainreg"), false);
    m_elements.setVisible(QStringLiteral("ID_regmove"), false);
    if (auto* b = elementAs<QAbstractButton>(QStringLiteral("ID_btn_movelogin"))) b->setChecked(true);
    m_elements.setVisible(QStringLiteral("ID_mainlogin"), true);
    m_elements.setVisible(QStringLiteral("ID_loginmove"), true);
    redraw(*this, "ID_Ele_AfterLogin");
    for (const char* id : {"ID_BtnUserName_001", "ID_BtnUserName_002", "ID_PhoneNum", "ID_BtnpictureCheck",
                           "ID_BtnPhoneCheck"})
        setText(*this, id, QString());
    return taken;
}

void CLoginDlg::onRegErrorTimer()
{
    // The timer keeps running: later ticks hide the box again.
    m_elements.setVisible(QStringLiteral("ID_regerrorbox"), false);
    if (m_window) m_window->update();
}

// ---------------------------------------------------------------------------------
// Account check before connecting

void CLoginDlg::startAccountCheck()
{
    // The worker only finds out; the window's thread stores the connection texts (the
    // connection feature reads and writes them there too) and moves the flow on.
    runOffWindow(
        [] {
            AccountCheckOutcome out;
            const std::string reply = requestAccountCheck();  // token: the scrambled session id
            if (reply.empty()) {
                ClientState::instance().appendErrorLine(utf8ToAnsi("获取用户帐户是否可用接口返回值为空"));
                return out;
            }
            const auto r = parseApiResponse(reply);
            if (!r) {
                out.kind = AccountCheckOutcome::Kind::Unreadable;
                ClientState::instance().appendErrorLine(utf8ToAnsi("用户帐户是否可用接口返回值无法解析或解析错误"));
            } else if (r->retNumber() == 0) {
                out.kind = AccountCheckOutcome::Kind::Usable;
            } else {
                // Refused: the service's own words say why.
                out.kind = AccountCheckOutcome::Kind::Refused;
                out.refusal = ansiToWide(r->msg);
                out.timedOut = r->codeText() == "timeout";
            }
            return out;
        },
        [](CLoginDlg& dlg, AccountCheckOutcome out) { dlg.onAccountCheckResult(out); });
}

void CLoginDlg::onAccountCheckResult(const AccountCheckOutcome& out)
{
    auto& st = ClientState::instance();
    // Handed on as the window's own messages, in order, like every other status step.
    switch (out.kind) {
    case AccountCheckOutcome::Kind::NoReply:
        st.connectErrorText = u"获取返回信息失败,请检查网络是否可用!";
        st.connectStatusText = u"获取用户帐户是否可用接口返回值为空";
        MessageBus::instance().post(wm::kMsgConnectBack, 0, 0);
        MessageBus::instance().post(wm::kMsgConnectFailed, 0, 0);
        break;
    case AccountCheckOutcome::Kind::Unreadable:
        st.connectErrorText = u"用户帐户信息获取错误，请检查网络是否连接！";
        MessageBus::instance().post(wm::kMsgChkAccountUnable, 0, 0);
        break;
    case AccountCheckOutcome::Kind::Usable:
        st.connectStatusText = u"账户验证成功,正在连接...";
        MessageBus::instance().post(wm::kMsgConnectBack, 0, 0);
        MessageBus::instance().post(wm::kMsgChkAccountEnable, 0, 0);
        break;
    case AccountCheckOutcome::Kind::Refused:
        st.connectErrorText = out.refusal;
        MessageBus::instance().post(wm::kMsgChkAccountUnable, 0, out.timedOut ? kAccountCheckTimedOut : 0);
        break;
    }
}

std::intptr_t CLoginDlg::OnChkAccountEnable(std::uintptr_t, std::intptr_t)
{
    if (m_onAccountUsable) m_onAccountUsable();
    return 0;
}

std::intptr_t CLoginDlg::OnChkAccountUnable(std::uintptr_t, std::intptr_t lParam)
{
    // The status line says why, and the connect button is ready for another try. The
    // password taken for the dial is not kept for it.
    ClientState::instance().vpnPassword.wipe();
    const QString why = QString::fromStdU16String(ClientState::instance().connectErrorText);
    ClientState::instance().connectStatusText = ClientState::instance().connectErrorText;
    setText(*this, "ID_ErrorText", why);
    m_elements.setVisible(QStringLiteral("ID_ErrorText"), true);
    if (QWidget* connect = element(QStringLiteral("ID_ChangeIP"))) {
        connect->setEnabled(true);
        connect->show();
    }
    m_elements.setVisible(QStringLiteral("ID_UnConect"), false);
    if (m_window) m_window->update();
    if (lParam == kAccountCheckTimedOut) showTipMessage(QStringLiteral("登录超时...!"));
    return 0;
}

}  // namespace norvela
