// Sign-in, registration and the SMS countdown against the development service.
#include "app/client_state.h"
#include "common/text_codec.h"
#include "service/endpoints.h"
#include "service/request_worker.h"
#include "ui/tests/support/feature_test_support.h"
#include "ui/main/signin_flow.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <chrono>

namespace norvela::testing {
namespace {

// Drives a real window through its own fields and buttons, then checks the outcome in the window's
// labels, in ClientState and in the log of the service process that the fixture shares. A request
// typically starts with a click, runs on a worker and ends with a message to the window, so tests
// either check what the click sets at once or wait for the reply. ClientState is a singleton that
// outlives each window, and several tests write to it directly to set up a state or point the
// client at another address. Tips are modal, so a TipAnswerer has to exist before the step that
// raises one. The membership decision is tested separately as a plain function, without window or
// service.
class SignInTest : public DevServiceSuite {};

// These texts do two jobs: they are compared in full with the tip shown, and SignInAccount uses
// them to choose which labels and pages to expect. A wording change in the window has to be
// repeated here.
const QString kAboutToExpire = QStringLiteral("您的会员即将到期，请联系客服续费。");
const QString kExpired = QStringLiteral("您的会员已到期，为了不影响使用，请及时续费。");
const QString kNewUser = QStringLiteral("新用户可添加客服\nQQ：4417093365\n免费领取一天试用时长");

// ---------------------------------------------------------------- membership reminder

struct ReminderCase {
    const char* vipText;
    std::int64_t left;
    MembershipReminder expected;
};

class ReminderDecision : public ::testing::TestWithParam<ReminderCase> {};

// Calls membershipReminder directly, so the exact edges are tested without a clock. 259200 is 3 *
// 86400 seconds, and both ends of each range are exclusive: 259199 gives AboutToExpire, while
// 259200 and 0 give None.
TEST_P(ReminderDecision, FollowsTheThreeDayBoundaries)
{
    EXPECT_EQ(membershipReminder(GetParam().vipText, GetParam().left), GetParam().expected);
}

// The first two rows show that the date text is tested before the seconds: 100000 alone lies
// inside the AboutToExpire range, yet "1970-01-01" turns it into NewUser. The other rows stand on
// each side of a boundary, and the last lies far beyond the window.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ReminderDecision,
    ::testing::Values(ReminderCase{"1970-01-01", 0, MembershipReminder::NewUser},
                      ReminderCase{"1970-01-01", 100000, MembershipReminder::NewUser},
                      ReminderCase{"2027-01-01", 259200, MembershipReminder::None},
                      ReminderCase{"2027-01-01", 259199, MembershipReminder::AboutToExpire},
                      ReminderCase{"2027-01-01", 1, MembershipReminder::AboutToExpire},
                      ReminderCase{"2027-01-01", 0, MembershipReminder::None},
                      ReminderCase{"2027-01-01", -1, MembershipReminder::Expired},
                      ReminderCase{"2027-01-01", -259199, MembershipReminder::Expired},
                      ReminderCase{"2027-01-01", -259200, MembershipReminder::None},
                      ReminderCase{"2027-01-01", 31536000, MembershipReminder::None}));

// ---------------------------------------------------------------- real sign-in per account

struct AccountCase {
    const char* name;
    const char* password;
    QString tip;  // empty: no reminder
    int purchased;
};

// The fixture is already a test class, so only the parameter interface is added; deriving from
// TestWithParam as well would bring in a second Test base.
class SignInAccount : public SignInTest, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(SignInAccount, SignsInAndShowsItsReminder)
{
    const AccountCase& c = GetParam();
    WindowUnderTest w(*s_service);
    // Made before signIn because the reminder comes up while signing in, and the collected texts
    // are read straight afterwards without another wait. The 2 is the cancel answer.
    TipAnswerer tips(2);
    ASSERT_TRUE(w.signIn(QString::fromLatin1(c.name), QString::fromLatin1(c.password)));

    auto& st = ClientState::instance();
    EXPECT_FALSE(st.sessionIdCopy().empty());
    EXPECT_EQ(st.signedIn, 1);
    EXPECT_EQ(st.userName, c.name);
    EXPECT_EQ(st.purchasedCount, c.purchased);
    EXPECT_EQ(labelText(w.dlg(), "ID_UserNameText"), QString::fromLatin1(c.name));
    EXPECT_TRUE(w->m_signedIn);
    EXPECT_FALSE(w->elements().isVisible(QStringLiteral("ID_Ele_BeforLogin")));
    EXPECT_TRUE(w->elements().isVisible(QStringLiteral("ID_btn_jumpMainWeb")));
    EXPECT_TRUE(w->m_heartbeatTimer->isActive());
    // An unexpected tip fails the case and its text is printed, which tells at once which reminder
    // was chosen by mistake.
    if (c.tip.isEmpty()) {
        EXPECT_TRUE(tips.texts.isEmpty()) << tips.texts.join(QLatin1Char('|')).toStdString();
    } else {
        ASSERT_EQ(tips.texts.size(), 1);
        EXPECT_EQ(tips.texts.front(), c.tip);
    }
    // These labels depend on the new-user case alone, not on whether a tip appeared: edge_0 and
    // demo_vip have no reminder and still expect the "VIP:" and renewal texts, as does the expired
    // account.
    if (c.tip == kNewUser) {
        EXPECT_EQ(labelText(w.dlg(), "ID_Text_LastTime"), QStringLiteral("暂未购买"));
        EXPECT_EQ(labelText(w.dlg(), "ID_Btn_Recharge"), QStringLiteral("充值"));
    } else {
        EXPECT_EQ(labelText(w.dlg(), "ID_Viptext"), QStringLiteral("VIP:"));
        EXPECT_EQ(labelText(w.dlg(), "ID_Btn_Recharge"), QStringLiteral("续费"));
    }
    if (c.tip == kAboutToExpire || c.tip == kExpired) {
        // Cancel on "about to expire" and confirm on "expired" both lead to the pay page;
        // answering 2 here cancels, which goes there only for the first.
        EXPECT_EQ(w->elements().isVisible(QStringLiteral("@ID_ui_payPage")), c.tip == kAboutToExpire);
    }
}

// Repeats the boundaries of ReminderDecision through the whole sign-in, with expected tips that
// agree with membershipReminder for the number in each edge name: edge_minus1 expects the expired
// text, edge_minus259200 none. demo_vip is the row with a purchased count other than 1, so a
// constant count would not pass.
INSTANTIATE_TEST_SUITE_P(
    SeededAccounts, SignInAccount,
    ::testing::Values(AccountCase{"demo_new", "Nv-new-2026", kNewUser, 1},
                      AccountCase{"edge_259200", "Nv-edge-2026", QString(), 1},
                      AccountCase{"edge_259199", "Nv-edge-2026", kAboutToExpire, 1},
                      AccountCase{"edge_0", "Nv-edge-2026", QString(), 1},
                      AccountCase{"edge_minus1", "Nv-edge-2026", kExpired, 1},
                      AccountCase{"edge_minus259200", "Nv-edge-2026", QString(), 1},
                      AccountCase{"demo_vip", "Nv-vip-2026", QString(), 5}));

TEST_F(SignInTest, AboutToExpireConfirmOpensTheCustomerServiceLink)
{
    WindowUnderTest w(*s_service);
    // Answer 1 confirms. The same account answered with 2 in SignInAccount goes to the pay page,
    // so the two tests together cover both branches of this tip.
    TipAnswerer tips(1);
    ASSERT_TRUE(w.signIn(QStringLiteral("edge_259199"), QStringLiteral("Nv-edge-2026")));
    ASSERT_EQ(w.browserOpened.size(), 1);
    // Compares just the end of the link, which leaves the host and port in front of it free to
    // vary.
    EXPECT_TRUE(w.browserOpened.front().endsWith(QStringLiteral("/pages/kefu")));
}

TEST_F(SignInTest, RefusedSignInShowsTheServiceMessageAndKeepsTheSession)
{
    WindowUnderTest w(*s_service);
    // Stores a recognisable session first; with an empty one the later check could not tell a kept
    // session from one that was cleared.
    ClientState::instance().setSessionId("previous");
    // signIn returns true here although the service refuses the password: its result says that the
    // attempt ended, not that the user is signed in. Tests that need a real sign-in must look at
    // m_signedIn or signedIn as well.
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("wrong-password")));
    EXPECT_TRUE(w->elements().isVisible(QStringLiteral("ID_loginerrorbox")));
    EXPECT_EQ(labelText(w.dlg(), "ID_loginerrortext"), QStringLiteral("账号或密码错误"));
    EXPECT_EQ(ClientState::instance().sessionIdCopy(), "previous");
    EXPECT_FALSE(w->m_signedIn);
    EXPECT_EQ(ClientState::instance().signInState, "unclick");
}

TEST_F(SignInTest, SecondClickWhileSigningInIsIgnored)
{
    WindowUnderTest w(*s_service);
    // Puts the client in its "sign-in running" state by hand, so the click meets that state
    // without having to race a real worker.
    ClientState::instance().signInState = "click";
    const int before = s_service->log().count(QStringLiteral("/hang/login/index"));
    click(w.dlg(), "ID_Btn_LoginClick");
    // The condition can't become true, so this just lets 300 ms pass. A request sent by mistake
    // needs that time to reach the log; counting at once could miss it.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(s_service->log().count(QStringLiteral("/hang/login/index")), before);
    // The state belongs to the singleton and no worker is running that would reset it, so the test
    // puts it back itself.
    ClientState::instance().signInState = "unclick";
}

// A service that answers every connection with nothing at all.
class SilentServer {
public:
    // Port 0 lets the system pick a free port. The handler runs in the event loop of the thread
    // that made the server, so connections are counted and closed only while the test waits in a
    // way that processes events.
    SilentServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // Takes whatever is pending, in case more than one connection is queued when the
            // signal arrives.
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                ++connections;
                // Closing without writing a byte gives the client an accepted connection with an
                // empty reply, which is a different failure from a refused connection.
                s->close();
                // The socket is a child of the server and would otherwise stay until the server is
                // destroyed; deletion is deferred because the code is still inside a signal
                // handler.
                s->deleteLater();
            }
        });
    }
    std::u16string baseUrl() const { return u"http://127.0.0.1:" + QString::number(m_server.serverPort()).toStdU16String(); }
    // One closed connection stands for one attempt, so tests can compare this with the number of
    // retries they expect.
    int connections = 0;

private:
    QTcpServer m_server;
};

TEST_F(SignInTest, NoReplyEndsWithTheNetworkTipAfterTenAttempts)
{
    WindowUnderTest w(*s_service);
    SilentServer silent;
    // Redirected after the window has been built, so that the count covers the sign-in attempts
    // and not requests made while the window starts.
    ClientState::instance().apiBaseUrl = silent.baseUrl();
    TipAnswerer tips(1);
    // The error lines are shared by the whole process and may already hold entries of earlier
    // tests. Comparing sizes proves that a line was added, and also makes the later back() valid.
    const auto errorsBefore = ClientState::instance().errorLinesCopy().size();
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026"), 15000));
    // The no-reply result is posted to the window, so the tip may come a little after signIn
    // returns. The wait's own result is ignored because the size assertion below reports a missing
    // tip.
    waitUntil([&] { return !tips.texts.isEmpty(); }, 3000);
    EXPECT_EQ(silent.connections, 10);
    ASSERT_EQ(tips.texts.size(), 1);
    EXPECT_EQ(tips.texts.front(), QStringLiteral("获取返回信息失败,请检查网络是否可用!"));
    const auto errors = ClientState::instance().errorLinesCopy();
    ASSERT_GT(errors.size(), errorsBefore);
    // Error lines are stored in ANSI, so the UTF-8 literal has to be converted before the bytes
    // can match.
    EXPECT_EQ(errors.back(), utf8ToAnsi("登录接口返回值为空"));
    EXPECT_EQ(ClientState::instance().signInState, "unclick");
    EXPECT_FALSE(w->m_signedIn);
}

// The account panel is filled from the stored (ANSI) texts: a Chinese user name and a
// non-ASCII password come back as typed, and the automatic sign-in at the next start
// sends them unchanged.
TEST_F(SignInTest, StoredChineseAccountComesBackAndSignsInAtTheNextStart)
{
    const QString name = QStringLiteral("测试玩家");
    const QString password = QStringLiteral("Nv-密码-2026");
    {
        // This window lives in a block of its own so that it is destroyed before the second one
        // starts, as when the program is closed and opened again.
        WindowUnderTest w(*s_service);
        TipAnswerer tips(2);
        ASSERT_TRUE(w.signIn(name, password));
        // Needed in addition to the line above, since signIn also returns true for a refusal; the
        // window's error text is printed to explain a failure.
        ASSERT_TRUE(w->m_signedIn) << labelText(w.dlg(), "ID_loginerrortext").toStdString();
        // The stored name and password are ANSI bytes while the label holds Unicode, hence the
        // conversion here and the plain comparison for the label.
        EXPECT_EQ(ClientState::instance().userName, utf8ToAnsi("测试玩家"));
        EXPECT_EQ(ClientState::instance().password, utf8ToAnsi("Nv-密码-2026"));
        EXPECT_EQ(labelText(w.dlg(), "ID_UserNameText"), name);
    }
    // A new start reads the settings file the sign-in saved.
    const int signInsBefore = s_service->log().count(QStringLiteral("/hang/login/index"));
    // Declared before the window because the automatic sign-in runs while WindowUnderTest is being
    // constructed: the checks below read its result without waiting, and a reminder may need its
    // answer during that time.
    TipAnswerer tips(2);
    WindowUnderTest again(*s_service, false, true);
    EXPECT_EQ(labelText(again.dlg(), "ID_EditName"), name);
    EXPECT_EQ(labelText(again.dlg(), "ID_EditCode"), password);
    EXPECT_GT(s_service->log().count(QStringLiteral("/hang/login/index")), signInsBefore);
    EXPECT_TRUE(again->m_signedIn) << labelText(again.dlg(), "ID_loginerrortext").toStdString();
    EXPECT_EQ(ClientState::instance().signedIn, 1);
    EXPECT_EQ(labelText(again.dlg(), "ID_UserNameText"), name);
}

// Without a stored account nobody asked for a sign-in: the button is ready and no
// request (and no service error in red) appears.
TEST_F(SignInTest, NothingStoredMeansNoSignInAtStart)
{
    // Counted before the window exists, since it is the start itself that must not send a request.
    const int before = s_service->log().count(QStringLiteral("/hang/login/index"));
    WindowUnderTest w(*s_service);
    EXPECT_TRUE(w->element(QStringLiteral("ID_Btn_LoginClick"))->isEnabled());
    EXPECT_FALSE(w->elements().isVisible(QStringLiteral("ID_loginerrorbox")));
    EXPECT_EQ(s_service->log().count(QStringLiteral("/hang/login/index")), before);
    EXPECT_EQ(ClientState::instance().signInState, "unclick");
}

// "正在登录中,请稍候" is a note, not an error: the box loses its error look while a sign-in
// runs and gets it back for the service's refusal.
TEST_F(SignInTest, ProgressTextIsNotShownAsAnError)
{
    WindowUnderTest w(*s_service);
    auto* text = w->elementAs<QLabel>(QStringLiteral("ID_loginerrortext"));
    ASSERT_NE(text, nullptr);
    // Shows an error first to learn its colour from the running window. Comparing with that
    // sample, and not with a fixed value, keeps the test independent of the style in use.
    w->showLoginMessage(QStringLiteral("账号或密码错误"));
    const QColor errorColour = text->palette().color(QPalette::WindowText);
    w->showLoginMessage(QStringLiteral("正在登录中,请稍候"), true);
    EXPECT_NE(text->palette().color(QPalette::WindowText), errorColour);
    EXPECT_EQ(w->element(QStringLiteral("ID_loginerrorbox"))->property("tone").toString(), QStringLiteral("progress"));

    // Any other state left over, such as "click", would make the window ignore the button press
    // below.
    ClientState::instance().signInState = "unclick";
    setEditText(w.dlg(), "ID_EditName", QStringLiteral("demo_vip"));
    setEditText(w.dlg(), "ID_EditCode", QStringLiteral("wrong-password"));
    click(w.dlg(), "ID_Btn_LoginClick");
    // Checked straight after the click and before any wait, because the service's refusal soon
    // replaces this text.
    EXPECT_EQ(text->text(), QStringLiteral("正在登录中,请稍候"));
    EXPECT_NE(text->palette().color(QPalette::WindowText), errorColour);
    // The state returns to "unclick" when the attempt is over, which makes it the signal that the
    // refusal text can be read.
    ASSERT_TRUE(waitUntil([] { return ClientState::instance().signInState == "unclick"; }, 8000));
    EXPECT_EQ(text->text(), QStringLiteral("账号或密码错误"));
    EXPECT_EQ(text->palette().color(QPalette::WindowText), errorColour);
}

// What a password field holds is what is sent: no character is dropped without a word.
struct FieldLimitCase {
    const char* field;
    int limit;
};

class PasswordFieldLimit : public SignInTest, public ::testing::WithParamInterface<FieldLimitCase> {};

TEST_P(PasswordFieldLimit, TheFieldHoldsExactlyWhatIsSent)
{
    const FieldLimitCase& c = GetParam();
    WindowUnderTest w(*s_service);
    auto* edit = w->elementAs<QLineEdit>(QString::fromLatin1(c.field));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->maxLength(), c.limit);
    // Offers ten characters too many, and QLineEdit cuts the text to its maximum length: with a
    // limit of 31, 41 are set and 31 remain. The rest of the test follows those 31 to the place
    // the request is made from.
    edit->setText(QString(c.limit + 10, QLatin1Char('p')));
    const QString held = edit->text();
    ASSERT_EQ(held.size(), c.limit);
    auto& st = ClientState::instance();
    // The registration password can be checked without a full registration: the handler copies the
    // fields into ClientState before it stops at the empty phone number.
    if (QLatin1String(c.field) == QLatin1String("ID_BtnUserName_002")) {
        click(w.dlg(), "ID_btn_movereg");
        click(w.dlg(), "ID_RegisterAndLogin");  // stops at the empty phone, values kept
        EXPECT_EQ(QString::fromStdU16String(st.regPassword), held);
    } else {
        // Fills the other sign-in field so that neither is empty: for "ID_EditName" it writes "x"
        // into "ID_EditCode", and the reverse.
        setEditText(w.dlg(), c.field == QLatin1String("ID_EditName") ? "ID_EditCode" : "ID_EditName",
                    QStringLiteral("x"));
        // Passes back what the fields now hold, so the shortened text is what gets signed in with.
        // Whether the service accepts the account doesn't matter here; only the stored values are
        // compared.
        ASSERT_TRUE(w.signIn(labelText(w.dlg(), "ID_EditName"), labelText(w.dlg(), "ID_EditCode")));
        // The password is kept as narrow bytes and the account name as UTF-16, so each needs its
        // own conversion. Latin-1 is enough because the text consists of the letter p.
        if (QLatin1String(c.field) == QLatin1String("ID_EditCode"))
            EXPECT_EQ(QString::fromLatin1(st.password.c_str()), held);
        else
            EXPECT_EQ(QString::fromStdU16String(st.accountName), held);
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, PasswordFieldLimit,
                         ::testing::Values(FieldLimitCase{"ID_EditName", 31}, FieldLimitCase{"ID_EditCode", 31},
                                           FieldLimitCase{"ID_BtnUserName_002", 30}));

// ---------------------------------------------------------------- registration

struct RegCheck {
    const char* phone;
    bool agreement;
    const char* password;
    const char* picture;
    const char* sms;
    // The message for the first value found missing, even when later ones are missing too.
    QString expected;
};

class RegistrationChecks : public SignInTest, public ::testing::WithParamInterface<RegCheck> {};

TEST_P(RegistrationChecks, StopAtTheFirstMissingValue)
{
    const RegCheck& c = GetParam();
    WindowUnderTest w(*s_service);
    click(w.dlg(), "ID_btn_movereg");
    setEditText(w.dlg(), "ID_PhoneNum", QString::fromLatin1(c.phone));
    setEditText(w.dlg(), "ID_BtnUserName_002", QString::fromLatin1(c.password));
    setEditText(w.dlg(), "ID_BtnpictureCheck", QString::fromLatin1(c.picture));
    setEditText(w.dlg(), "ID_BtnPhoneCheck", QString::fromLatin1(c.sms));
    w->elementAs<QAbstractButton>(QStringLiteral("ID_chk_regAgreement"))->setChecked(c.agreement);
    const int before = s_service->log().count(QStringLiteral("/hang/login/reg"));
    click(w.dlg(), "ID_RegisterAndLogin");
    // Read directly after the click: these checks run in the handler itself, with no request and
    // so nothing to wait for.
    EXPECT_EQ(labelText(w.dlg(), "ID_regerrortext"), c.expected);
    EXPECT_TRUE(w->elements().isVisible(QStringLiteral("ID_regerrorbox")));
    EXPECT_TRUE(w->timers().isActive(533));
    EXPECT_EQ(w->timers().period(533), 3000);
    waitUntil([] { return false; }, 200);
    // Compared only after the 200 ms pause, so that a request sent despite the error would have
    // had time to show up in the log.
    EXPECT_EQ(s_service->log().count(QStringLiteral("/hang/login/reg")), before);
    // Timer 533 hides the box.
    w->onRegErrorTimer();
    EXPECT_FALSE(w->elements().isVisible(QStringLiteral("ID_regerrorbox")));
}

// The first two rows have several gaps and so fix the order: with everything empty the phone is
// named, and with the agreement unticked and the password empty the agreement is named. The
// remaining rows leave one gap each.
INSTANTIATE_TEST_SUITE_P(
    InOrder, RegistrationChecks,
    ::testing::Values(RegCheck{"", true, "", "", "", QStringLiteral("手机号不能为空!")},
                      RegCheck{"13800000000", false, "", "", "", QStringLiteral("请先阅读并同意用户许可协议!")},
                      RegCheck{"13800000000", true, "", "1234", "123456", QStringLiteral("密码不能为空!")},
                      RegCheck{"13800000000", true, "secret1", "", "123456", QStringLiteral("验证码不能为空!")},
                      RegCheck{"13800000000", true, "secret1", "1234", "", QStringLiteral("短信验证码不能为空!")}));

TEST_F(SignInTest, SmsRequestWithAnEmptyPhoneMakesNoRequest)
{
    WindowUnderTest w(*s_service);
    click(w.dlg(), "ID_btn_movereg");
    const int before = s_service->log().count(QStringLiteral("/hang/api/get_code"));
    // Each click has exactly one of the two fields empty, so each message can be tied to its
    // field. The request count at the end covers both clicks.
    setEditText(w.dlg(), "ID_BtnpictureCheck", QStringLiteral("1234"));
    click(w.dlg(), "ID_PhoneCode");
    EXPECT_EQ(labelText(w.dlg(), "ID_regerrortext"), QStringLiteral("请填写手机号码"));
    setEditText(w.dlg(), "ID_PhoneNum", QStringLiteral("13800000000"));
    setEditText(w.dlg(), "ID_BtnpictureCheck", QString());
    click(w.dlg(), "ID_PhoneCode");
    EXPECT_EQ(labelText(w.dlg(), "ID_regerrortext"), QStringLiteral("请填写图片验证码"));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(s_service->log().count(QStringLiteral("/hang/api/get_code")), before);
    // The countdown must not begin for a request that was never sent, or the user would be locked
    // out of the send button for nothing.
    EXPECT_FALSE(w->m_smsCounting);
}

TEST_F(SignInTest, MalformedPhoneStillAsksTheServiceButShowsTheFormatMessage)
{
    WindowUnderTest w(*s_service);
    click(w.dlg(), "ID_btn_movereg");
    const int before = s_service->log().count(QStringLiteral("/hang/api/get_code"));
    // Not empty, so it gets past the local check for a missing number and the request goes out.
    setEditText(w.dlg(), "ID_PhoneNum", QStringLiteral("2380000"));
    setEditText(w.dlg(), "ID_BtnpictureCheck", QStringLiteral("1234"));
    click(w.dlg(), "ID_PhoneCode");
    // The request runs off the window's thread; the message follows its reply.
    EXPECT_TRUE(waitUntil([&] { return labelText(w.dlg(), "ID_regerrortext") == QStringLiteral("手机号格式不正确！"); }));
    EXPECT_EQ(s_service->log().count(QStringLiteral("/hang/api/get_code")), before + 1);
}

QString freshPhone()
{
    // The upper bound is exclusive, so the number runs from 10000000 to 99999998 and has eight
    // digits every time, giving eleven with the prefix. A random number makes it unlikely to meet
    // one that is already registered.
    return QStringLiteral("139%1").arg(QRandomGenerator::global()->bounded(10000000, 99999999));
}

TEST_F(SignInTest, FullRegistrationFillsTheAccountPanelAndCanSignIn)
{
    WindowUnderTest w(*s_service);
    const QString phone = freshPhone();
    // Taken before the registration panel opens, because opening it is what asks for a picture
    // code.
    const int codesBefore = s_service->log().count(QStringLiteral("picture code"));
    click(w.dlg(), "ID_btn_movereg");
    EXPECT_TRUE(w->elements().isVisible(QStringLiteral("ID_mainreg")));
    EXPECT_FALSE(w->elements().isVisible(QStringLiteral("ID_mainlogin")));
    auto* pic = w->elementAs<QLabel>(QStringLiteral("ID_pic"));
    ASSERT_NE(pic, nullptr);
    // The picture is fetched off the window's thread, so its arrival in the label shows that the
    // code has been issued and logged.
    EXPECT_TRUE(waitUntil([&] { return !pic->pixmap().isNull(); }));
    ASSERT_GT(s_service->log().count(QStringLiteral("picture code")), codesBefore);
    const QString log = s_service->log();
    const auto matches = QRegularExpression(QStringLiteral("picture code (\\d+) issued")).globalMatch(log);
    QString pictureCode;
    // Keeps the last match. The log is shared by the tests of the suite and may hold older codes,
    // and the newest belongs to the picture now on show.
    for (auto it = matches; it.hasNext();) pictureCode = it.next().captured(1);
    ASSERT_FALSE(pictureCode.isEmpty());

    setEditText(w.dlg(), "ID_PhoneNum", phone);
    setEditText(w.dlg(), "ID_BtnpictureCheck", pictureCode);
    click(w.dlg(), "ID_PhoneCode");
    // The phone number is part of the pattern, so a code sent for another test's number can't be
    // picked up.
    const QString sms =
        s_service->waitForLog(QRegularExpression(QStringLiteral("SMS code for %1: (\\d+)").arg(phone)));
    ASSERT_FALSE(sms.isEmpty()) << labelText(w.dlg(), "ID_regerrortext").toStdString();
    // The service may log the code before the window has handled the reply, so the countdown is
    // waited for and not assumed.
    EXPECT_TRUE(waitUntil([&] { return w->m_smsCounting; }));
    EXPECT_FALSE(w->element(QStringLiteral("ID_PhoneCode"))->isEnabled());
    EXPECT_TRUE(w->m_smsTimer->isActive());

    setEditText(w.dlg(), "ID_BtnUserName_002", QStringLiteral("Secret-2026"));
    setEditText(w.dlg(), "ID_BtnPhoneCheck", sms);
    click(w.dlg(), "ID_RegisterAndLogin");
    EXPECT_EQ(labelText(w.dlg(), "ID_RegisterAndLogin"), QStringLiteral("正在注册..."));
    // The phone number appearing in the sign-in field marks a finished registration; the checks
    // below rely on that having happened.
    ASSERT_TRUE(waitUntil([&] { return labelText(w.dlg(), "ID_EditName") == phone; }, 8000));
    EXPECT_EQ(labelText(w.dlg(), "ID_EditCode"), QStringLiteral("Secret-2026"));
    EXPECT_EQ(labelText(w.dlg(), "ID_RegisterAndLogin"), QStringLiteral("立即注册"));
    EXPECT_TRUE(w->element(QStringLiteral("ID_RegisterAndLogin"))->isEnabled());
    EXPECT_TRUE(w->elements().isVisible(QStringLiteral("ID_mainlogin")));
    EXPECT_FALSE(w->elements().isVisible(QStringLiteral("ID_mainreg")));
    for (const char* id : {"ID_BtnUserName_001", "ID_BtnUserName_002", "ID_PhoneNum", "ID_BtnpictureCheck",
                           "ID_BtnPhoneCheck"})
        EXPECT_TRUE(labelText(w.dlg(), id).isEmpty()) << id;
    EXPECT_FALSE(w->m_signedIn);  // no sign-in starts by itself

    TipAnswerer tips(2);
    ASSERT_TRUE(w.signIn(phone, QStringLiteral("Secret-2026")));
    EXPECT_TRUE(w->m_signedIn);
    EXPECT_EQ(labelText(w.dlg(), "ID_UserNameText"), phone);
}

// One registration at a time: while its worker runs the button is disabled (a second
// click sends nothing), its attempts are 100 ms apart, and after the no-reply box the
// user may try again.
TEST_F(SignInTest, RegistrationButtonWaitsForItsWorker)
{
    WindowUnderTest w(*s_service);
    click(w.dlg(), "ID_btn_movereg");  // its picture code comes from the real service
    // The picture code is fetched off the window's thread: it must be done before the
    // service goes silent, or its request would be counted below.
    ASSERT_TRUE(waitForRequestsIdle(std::chrono::seconds(15)));
    SilentServer silent;
    ClientState::instance().apiBaseUrl = silent.baseUrl();
    setEditText(w.dlg(), "ID_PhoneNum", QStringLiteral("13800000000"));
    setEditText(w.dlg(), "ID_BtnUserName_002", QStringLiteral("Secret-2026"));
    setEditText(w.dlg(), "ID_BtnpictureCheck", QStringLiteral("1234"));
    setEditText(w.dlg(), "ID_BtnPhoneCheck", QStringLiteral("123456"));
    auto* button = w->elementAs<QAbstractButton>(QStringLiteral("ID_RegisterAndLogin"));
    ASSERT_NE(button, nullptr);
    QElapsedTimer clock;
    clock.start();
    button->click();
    // The button is disabled within the click handler, before the worker can answer, which closes
    // the gap in which a second click could start another registration.
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text(), QStringLiteral("正在注册..."));
    button->click();  // a double click: the second one does nothing
    ASSERT_TRUE(waitUntil([&] { return !w.messageBoxes.isEmpty(); }, 15000));
    const qint64 took = clock.elapsed();
    // Without a reply, registration reports through a message box, whereas sign-in uses a tip;
    // that is why no TipAnswerer is set up here.
    EXPECT_EQ(w.messageBoxes.size(), 1);
    EXPECT_EQ(w.messageBoxes.front(), QStringLiteral("获取返回信息失败,请检查网络是否可用!"));
    // A second worker would add attempts of its own, so exactly ten also proves that the double
    // click started nothing.
    EXPECT_EQ(silent.connections, 10);
    EXPECT_GE(took, 9 * 100);  // nine pauses between ten attempts
    EXPECT_TRUE(button->isEnabled());
    // The address lives in the singleton and would otherwise still name the local server after it
    // is destroyed.
    ClientState::instance().apiBaseUrl = s_service->baseUrl();
}

TEST_F(SignInTest, RegistrationRefusalShowsTheServiceMessage)
{
    WindowUnderTest w(*s_service);
    TipAnswerer tips(1);
    click(w.dlg(), "ID_btn_movereg");
    setEditText(w.dlg(), "ID_PhoneNum", freshPhone());
    setEditText(w.dlg(), "ID_BtnUserName_002", QStringLiteral("Secret-2026"));
    setEditText(w.dlg(), "ID_BtnpictureCheck", QStringLiteral("0000"));
    setEditText(w.dlg(), "ID_BtnPhoneCheck", QStringLiteral("000000"));
    click(w.dlg(), "ID_RegisterAndLogin");
    EXPECT_FALSE(w->element(QStringLiteral("ID_RegisterAndLogin"))->isEnabled());
    // A refusal arrives as a tip, unlike the missing reply above. Its wording is left open, and
    // only an empty text fails the test.
    ASSERT_TRUE(waitUntil([&] { return !tips.texts.isEmpty(); }, 8000));
    EXPECT_FALSE(tips.texts.front().isEmpty());
    EXPECT_EQ(labelText(w.dlg(), "ID_RegisterAndLogin"), QStringLiteral("注册"));
    EXPECT_TRUE(w->element(QStringLiteral("ID_RegisterAndLogin"))->isEnabled());
}

TEST_F(SignInTest, CountdownCountsFrom59ToZeroThenTheButtonReturns)
{
    WindowUnderTest w(*s_service);
    // Starts the countdown by hand, as a sent code would, so no SMS request is needed.
    w->m_smsCounting = true;
    w->m_smsTimer->start();
    auto* send = w->elementAs<QAbstractButton>(QStringLiteral("ID_PhoneCode"));
    send->setEnabled(false);
    // The real timer's first tick.
    ASSERT_TRUE(waitUntil([&] { return w->m_smsCountdown == 59; }, 3000));
    EXPECT_EQ(labelText(w.dlg(), "ID_PhoneCodeFull"), QStringLiteral("59s重发"));
    EXPECT_TRUE(send->isHidden());
    // From here the handler is called directly. With the timer still running, a real tick could
    // slip in between and the label would skip a value.
    w->m_smsTimer->stop();
    w->OnSendMsg_Success(0, 0);
    EXPECT_EQ(labelText(w.dlg(), "ID_PhoneCodeFull"), QStringLiteral("58s重发"));
    while (w->m_smsCountdown > 0) w->OnSendMsg_Success(0, 0);
    // At zero the button is still hidden and the label still shown: 58 goes down to 0 in this
    // loop, and it takes one further tick to bring the button back.
    EXPECT_EQ(labelText(w.dlg(), "ID_PhoneCodeFull"), QStringLiteral("0s重发"));
    EXPECT_TRUE(send->isHidden());
    // Started again so that the final check means something: the last tick itself has to stop the
    // timer.
    w->m_smsTimer->start();
    w->OnSendMsg_Success(0, 0);  // one more tick: the button is back
    EXPECT_FALSE(send->isHidden());
    EXPECT_TRUE(send->isEnabled());
    EXPECT_EQ(send->text(), QStringLiteral("发送"));
    // Back at 60, so the first tick of the next countdown shows 59 again.
    EXPECT_EQ(w->m_smsCountdown, 60);
    EXPECT_FALSE(w->m_smsCounting);
    EXPECT_FALSE(w->m_smsTimer->isActive());
}

// ---------------------------------------------------------------- account check

TEST_F(SignInTest, RefusedAccountCheckSaysWhyAndLeavesTheConnectButtonIdle)
{
    WindowUnderTest w(*s_service);
    TipAnswerer tips(1);
    ClientState::instance().setSessionId("no-such-session");
    // Disabled first, so that finding it enabled afterwards proves the refusal released it.
    if (QWidget* b = w->element(QStringLiteral("ID_ChangeIP"))) b->setEnabled(false);
    w->startAccountCheck();
    ASSERT_TRUE(waitUntil([&] { return !labelText(w.dlg(), "ID_ErrorText").isEmpty(); }, 8000));
    EXPECT_EQ(labelText(w.dlg(), "ID_ErrorText"), QStringLiteral("登录超时，请重新登录"));
    EXPECT_TRUE(w->element(QStringLiteral("ID_ChangeIP"))->isEnabled());
    // The tip may follow the label text, so it gets up to two seconds; the size assertion below
    // reports it if it stays away.
    waitUntil([&] { return !tips.texts.isEmpty(); }, 2000);
    ASSERT_EQ(tips.texts.size(), 1);
    EXPECT_EQ(tips.texts.front(), QStringLiteral("登录超时...!"));
}

TEST_F(SignInTest, UsableAccountGoesOnToConnect)
{
    WindowUnderTest w(*s_service);
    TipAnswerer tips(2);
    // The check needs a session the service knows; the test above shows that an unknown one is
    // refused.
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    bool connected = false;
    // Overwrites the window's follow-up step with a flag, so the test can see that the check
    // passed and handed over.
    w->m_onAccountUsable = [&] { connected = true; };
    w->startAccountCheck();
    ASSERT_TRUE(waitUntil([&] { return connected; }, 8000));
    EXPECT_EQ(ClientState::instance().connectStatusText, u"账户验证成功,正在连接...");
}

}  // namespace
}  // namespace norvela::testing
