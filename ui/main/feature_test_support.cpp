/*
 * Drives the sign-in window against a service process started for the tests. The service reports
 * its port in its output, the shared ClientState is pointed at that port, and only then is the
 * window built, with recorders in place of its outward actions. Waiting helpers turn the event
 * loop on the calling thread, so timers and posted work keep running meanwhile. Teardown quiets
 * timers and requests before the window goes.
 */
#include "ui/main/feature_test_support.h"

#include "app/client_state.h"
#include "service/request_worker.h"
#include "ui/dialogs/tip.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QThread>

#include <gtest/gtest.h>

namespace norvela::testing {

DevServiceProcess::DevServiceProcess(QStringList extraArgs)
{
    // Port 0 leaves the choice to the service side; the number really used is read back from the
    // log below.
    QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"),
                     m_dir.filePath(QStringLiteral("service.sqlite"))};
    args << extraArgs;
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(QStringLiteral(NORVELA_DEVSERVICE_PROGRAM), args);
    if (!m_process.waitForStarted(5000)) {
        ADD_FAILURE() << "norvela-devservice did not start";
        return;
    }
    const QString port = waitForLog(QRegularExpression(QStringLiteral("listening on (\\d+)")), 10000);
    // A timed-out wait returns an empty string, which toInt() turns into 0, so one check covers
    // both silence and an unusable number.
    m_port = port.toInt();
    if (m_port <= 0) ADD_FAILURE() << "norvela-devservice printed no port: " << m_log.toStdString();
}

DevServiceProcess::~DevServiceProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        // Up to three seconds to end by itself, then a kill; the last wait collects the killed
        // process.
        if (!m_process.waitForFinished(3000)) m_process.kill();
        m_process.waitForFinished(1000);
    }
}

std::u16string DevServiceProcess::baseUrl() const
{
    return u"http://127.0.0.1:" + QString::number(m_port).toStdU16String();
}

QString DevServiceProcess::log()
{
    // Pulls in pending output without blocking. readAll() drains the process buffer, so m_log must
    // accumulate the text.
    m_process.waitForReadyRead(0);
    m_log += QString::fromUtf8(m_process.readAll());
    return m_log;
}

QString DevServiceProcess::waitForLog(const QRegularExpression& pattern, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (true) {
        // Matches the whole log, so a line that came in pieces or before the call is still found.
        // With a group, "listening on 4711" yields "4711"; without one, the whole match is
        // returned.
        const QRegularExpressionMatch m = pattern.match(log());
        if (m.hasMatch()) return m.lastCapturedIndex() >= 1 ? m.captured(1) : m.captured(0);
        if (clock.elapsed() > timeoutMs) return {};
        m_process.waitForReadyRead(50);
        QCoreApplication::processEvents();
    }
}

TipAnswerer::TipAnswerer(int answer) : m_answer(answer)
{
    m_timer.setInterval(20);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        QDialog* tip = CTip::instance().openWindow();
        if (!tip || !tip->isVisible()) return;
        if (auto* text = tip->findChild<QLabel*>(QStringLiteral("ID_TextTip"))) texts << text->text();
        // Answer 1 presses the sure button and any other value the cancel button. If the button is
        // missing, the dialog ends with the answer as its result code.
        auto* button = tip->findChild<QAbstractButton*>(
            m_answer == 1 ? QStringLiteral("ID_BtnTipSure") : QStringLiteral("ID_BtnTipCancel"));
        if (button) button->click();
        else tip->done(m_answer);
    });
    m_timer.start();
}

TipAnswerer::~TipAnswerer()
{
    m_timer.stop();
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // One last look, in case the condition came true after the loop's check. A condition that
        // is always false simply turns the event loop for the given time.
        if (clock.elapsed() > timeoutMs) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

void resetClientState(const std::u16string& baseUrl)
{
    auto& st = ClientState::instance();
    st.apiBaseUrl = baseUrl;
    st.setSessionId(std::string());
    st.signedIn = 0;
    st.userId.clear();
    st.userName.clear();
    st.password.clear();
    st.accountName.clear();
    st.signInState = "unclick";
    st.purchasedCount = 0;
    st.firstTime = 1;
    st.deviceId = "00112233445566778899aabbccddeeff";
    st.unionId = st.deviceId;
    st.authName = "pmrwdx";
    st.oem = "tovasker";
    st.jsArg1.clear();
    st.jsArg2.clear();
}

WindowUnderTest::WindowUnderTest(const DevServiceProcess& service, bool payWeb, bool realPrograms)
{
    // Must precede the window, whose loader signs in during start-up and would otherwise use the
    // previous test's address and account.
    resetClientState(service.baseUrl());
    m_owned = std::make_unique<CLoginDlg>();
    m_dlg = m_owned.get();
    m_dlg->m_payWebEnabled = payWeb;
    m_dlg->m_messageBox = [this](const QString& text, const QString&) { messageBoxes << text; };
    // The recorder returns true, so the window sees a successful start although nothing ran.
    if (!realPrograms)
        m_dlg->m_startProgram = [this](const std::vector<std::string>& args) {
            programs.push_back(args);
            return true;
        };
    LoginDlgServices& services = const_cast<LoginDlgServices&>(m_dlg->services());
    services.openInBrowser = [this](const std::u16string& url) { browserOpened << QString::fromStdU16String(url); };
    EXPECT_TRUE(m_dlg->initialise());
    // Not waitForLoader(): it joins the loader thread, which may still sit in its sent
    // message 2068 waiting for this very thread.
    waitUntil(
        [this] {
            QWidget* login = m_dlg->element(QStringLiteral("ID_Btn_LoginClick"));
            // A window that has closed also ends the wait, instead of using up the full 15
            // seconds.
            return m_dlg->loaderFinished() && ((login && login->isEnabled()) || !m_dlg->windowAlive());
        },
        15000);
    // The loader's automatic sign-in with an empty account panel ends with the
    // service's refusal.
    waitUntil([] { return ClientState::instance().signInState == "unclick"; }, 8000);
    waitForRequestsIdle(std::chrono::seconds(5));
    QCoreApplication::processEvents();
    m_window = m_dlg->takeWindow();
    // If there is no window, m_owned keeps the object, so it has one owner either way.
    if (m_window) m_owned.release();  // the window owns the object from here on
}

WindowUnderTest::~WindowUnderTest()
{
    // Timers stop first so that they start no new requests during the wait. m_dlg is still used
    // for closing, so both owners are reset only afterwards.
    m_dlg->timers().stopAll();
    waitForRequestsIdle(std::chrono::seconds(5));
    QCoreApplication::processEvents();
    m_dlg->closeMainWindow();
    m_window.reset();
    m_owned.reset();
    QCoreApplication::processEvents();
}

bool WindowUnderTest::signIn(const QString& name, const QString& password, int timeoutMs)
{
    setEditText(*m_dlg, "ID_EditName", name);
    setEditText(*m_dlg, "ID_EditCode", password);
    ClientState::instance().signInState = "unclick";
    click(*m_dlg, "ID_Btn_LoginClick");
    // True means the state is back at "unclick", not that the sign-in succeeded; callers check the
    // outcome themselves.
    const bool done = waitUntil([] { return ClientState::instance().signInState == "unclick"; }, timeoutMs);
    QCoreApplication::processEvents();
    return done;
}

QString labelText(CLoginDlg& dlg, const char* id)
{
    QWidget* w = dlg.element(QString::fromLatin1(id));
    // qobject_cast accepts null, so a missing element and an unsupported widget type both give an
    // empty string.
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    return {};
}

void setEditText(CLoginDlg& dlg, const char* id, const QString& text)
{
    if (auto* e = dlg.elementAs<QLineEdit>(QString::fromLatin1(id))) e->setText(text);
}

void click(CLoginDlg& dlg, const char* id)
{
    if (auto* b = dlg.elementAs<QAbstractButton>(QString::fromLatin1(id))) {
        // Qt ignores click() on a disabled button, so it is enabled first and stays enabled.
        b->setEnabled(true);
        b->click();
    }
}

}  // namespace norvela::testing
