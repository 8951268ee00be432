#include "ui/tests/support/feature_test_support.h"

#include "app/client_state.h"
#include "app/settings.h"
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

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace norvela::testing {

// The service is started with posix_spawn rather than QProcess: QProcess runs its own
// child code in this process's memory until the exec (a vfork-style clone), and under
// ThreadSanitizer that code runs the sanitizer's hooks there too, which leaves the record of
// the main thread's locks broken (every later hand-over to it reports) and can mark the
// process as forked (it then dies at its next thread). posix_spawn's child runs libc only.
DevServiceProcess::DevServiceProcess(QStringList extraArgs)
{
    QStringList args{QStringLiteral(NORVELA_DEVSERVICE_PROGRAM), QStringLiteral("--port"), QStringLiteral("0"),
                     QStringLiteral("--db"), m_dir.filePath(QStringLiteral("service.sqlite"))};
    args << extraArgs;
    std::vector<std::string> argStrings;
    for (const QString& a : args) argStrings.push_back(a.toStdString());
    std::vector<char*> argv;
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for norvela-devservice: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "norvela-devservice did not start: " << std::strerror(spawned);
        return;
    }
    m_pid = pid;
    m_output = fds[0];
    m_reader = std::thread([this] {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(m_output, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the service ended (or the pipe broke): nothing more comes
            std::lock_guard guard(m_outputLock);
            m_received.append(buffer, static_cast<qsizetype>(n));
        }
    });
    const QString port = waitForLog(QRegularExpression(QStringLiteral("listening on (\\d+)")), 10000);
    m_port = port.toInt();
    if (m_port <= 0) ADD_FAILURE() << "norvela-devservice printed no port: " << log().toStdString();
}

DevServiceProcess::~DevServiceProcess()
{
    if (m_pid > 0) {
        // Asked to end first, so it closes its database; forced after three seconds.
        ::kill(m_pid, SIGTERM);
        QElapsedTimer clock;
        clock.start();
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(m_pid, &status, WNOHANG)) == 0 && clock.elapsed() < 3000)
            QThread::msleep(10);
        if (reaped == 0) {
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // The service's end closes the pipe's only write end, so the reader sees its end.
    if (m_reader.joinable()) m_reader.join();
    if (m_output >= 0) ::close(m_output);
}

std::u16string DevServiceProcess::baseUrl() const
{
    return u"http://127.0.0.1:" + QString::number(m_port).toStdU16String();
}

QString DevServiceProcess::log()
{
    std::lock_guard guard(m_outputLock);
    return QString::fromUtf8(m_received);
}

QString DevServiceProcess::waitForLog(const QRegularExpression& pattern, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (true) {
        const QRegularExpressionMatch m = pattern.match(log());
        if (m.hasMatch()) return m.lastCapturedIndex() >= 1 ? m.captured(1) : m.captured(0);
        if (clock.elapsed() > timeoutMs) return {};
        QThread::msleep(20);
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
        if (clock.elapsed() > timeoutMs) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

void resetClientState(const std::u16string& baseUrl)
{
    auto& st = ClientState::instance();
    // A request of the previous test may still be on its way: it reads these under the lock.
    st.setApiBaseUrl(baseUrl);
    st.setSessionId(std::string());
    {
        const auto guard = st.lockIdentity();
        st.signedIn = 0;
        st.userId.clear();
        st.userName.clear();
        st.deviceId = "00112233445566778899aabbccddeeff";
        st.unionId = st.deviceId;
        st.authName = "pmrwdx";
        st.oem = "tovasker";
    }
    st.password.clear();
    st.accountName.clear();
    st.signInState = "unclick";
    st.purchasedCount = 0;
    st.firstTime = 1;
    st.jsArg1.clear();
    st.jsArg2.clear();
}

WindowUnderTest::WindowUnderTest(const DevServiceProcess& service, bool payWeb, bool readSettingsFile,
                                 const std::function<void(CLoginDlg&, LoginDlgServices&)>& beforeInit)
{
    resetClientState(service.baseUrl());
    m_owned = std::make_unique<CLoginDlg>();
    m_dlg = m_owned.get();
    LoginDlgServices& services = const_cast<LoginDlgServices&>(m_dlg->services());
    services.payWebEnabled = payWeb;
    services.messageBox = [this](const QString& text, const QString&) {
        messageBoxes << text;
        if (onMessageBox) onMessageBox(text);
    };
    services.startProgram = [this](const std::vector<std::string>& args) {
        programs.push_back(args);
        return true;
    };
    services.openInBrowser = [this](const std::u16string& url) { browserOpened << QString::fromStdU16String(url); };
    if (readSettingsFile) services.readSettings = [] { norvela::readSettings(); };
    if (beforeInit) beforeInit(*m_dlg, services);
    EXPECT_TRUE(m_dlg->initialise());
    // Not waitForLoader(): it joins the loader thread, which may still sit in its sent
    // message 2068 waiting for this very thread.
    waitUntil(
        [this] {
            QWidget* login = m_dlg->element(QStringLiteral("ID_Btn_LoginClick"));
            return m_dlg->loaderFinished() && ((login && login->isEnabled()) || !m_dlg->windowAlive());
        },
        15000);
    // An automatic sign-in (a stored account) runs to its end.
    waitUntil([] { return ClientState::instance().signInState == "unclick"; }, 8000);
    waitForRequestsIdle(std::chrono::seconds(5));
    QCoreApplication::processEvents();
    m_window = m_dlg->takeWindow();
    if (m_window) m_owned.release();  // the window owns the object from here on
}

WindowUnderTest::~WindowUnderTest()
{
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
    const bool done = waitUntil([] { return ClientState::instance().signInState == "unclick"; }, timeoutMs);
    QCoreApplication::processEvents();
    return done;
}

QString labelText(CLoginDlg& dlg, const char* id)
{
    QWidget* w = dlg.element(QString::fromLatin1(id));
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
        b->setEnabled(true);
        b->click();
    }
}

}  // namespace norvela::testing
