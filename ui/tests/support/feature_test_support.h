// Fixture pieces for the sign-in, account and notices tests: the development service as
// a child program on a free loopback port, a main window wired to it, and an answerer
// for the modal tip pop-up.
#pragma once

#include <gtest/gtest.h>

#include "ui/main/login_dlg.h"

#include <QByteArray>
#include <QEvent>
#include <QObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvela::testing {

class DevServiceProcess {
public:
    // extraArgs, e.g. {"--update", "forced"}. Fails the test when it does not start.
    explicit DevServiceProcess(QStringList extraArgs = {});
    ~DevServiceProcess();

    bool running() const { return m_port > 0; }
    int port() const { return m_port; }
    std::u16string baseUrl() const;
    // Everything the service printed so far.
    QString log();
    // Waits for a line matching pattern (first capture group returned), "" on time-out.
    QString waitForLog(const QRegularExpression& pattern, int timeoutMs = 5000);

private:
    QTemporaryDir m_dir;
    int m_pid = -1;
    int m_output = -1;           // read end of the service's merged standard output and error
    std::thread m_reader;        // drains m_output so the service never blocks on a full pipe
    std::mutex m_outputLock;     // guards m_received
    QByteArray m_received;
    int m_port = 0;
};

// A test suite that shares one development service between its tests.
class DevServiceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_service = std::make_unique<DevServiceProcess>(); }
    static void TearDownTestSuite() { s_service.reset(); }
    static inline std::unique_ptr<DevServiceProcess> s_service;
};

// Answers every tip pop-up that opens: records its text and presses the button.
class TipAnswerer {
public:
    explicit TipAnswerer(int answer = 1);
    ~TipAnswerer();
    void setAnswer(int answer) { m_answer = answer; }
    QStringList texts;

private:
    QTimer m_timer;
    int m_answer;
};

// Counts the paint events of the widgets it is installed on.
class PaintCounter : public QObject {
public:
    std::atomic<int> paints{0};

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Spins the event loop until done() or the time is up; returns done().
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Resets the process-wide state the features use between tests.
void resetClientState(const std::u16string& baseUrl);

// A main window on the given service, initialised, loader finished, the automatic
// sign-in (with an empty account panel) settled.
struct WindowUnderTest {
    // readSettingsFile: the window reads the settings file as the program does (a test
    // of what a previous run saved); otherwise the account panel starts empty.
    // beforeInit may put services in (fakes, counters; clearing startProgram lets the
    // updater really start) before the window is initialised.
    explicit WindowUnderTest(const DevServiceProcess& service, bool payWeb = false, bool readSettingsFile = false,
                             const std::function<void(CLoginDlg&, LoginDlgServices&)>& beforeInit = {});
    ~WindowUnderTest();
    CLoginDlg& dlg() { return *m_dlg; }
    CLoginDlg* operator->() { return m_dlg; }

    // Fills the account panel, clicks sign-in and waits for the reply to be handled.
    bool signIn(const QString& name, const QString& password, int timeoutMs = 8000);

    QStringList browserOpened;                        // addresses handed to the browser
    QStringList messageBoxes;                         // texts of system message boxes
    std::function<void(const QString& text)> onMessageBox;  // runs inside each box, after it is recorded
    std::vector<std::vector<std::string>> programs;   // programs started

private:
    CLoginDlg* m_dlg = nullptr;          // a child of m_window once initialised
    std::unique_ptr<CLoginDlg> m_owned;  // until then
    std::unique_ptr<QWidget> m_window;
};

QString labelText(CLoginDlg& dlg, const char* id);
void setEditText(CLoginDlg& dlg, const char* id, const QString& text);
void click(CLoginDlg& dlg, const char* id);

}  // namespace norvela::testing
