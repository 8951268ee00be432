// The pay view as a process: the helper program norvela-payview shows the page in a
// window of its own, which this view takes into its host (where the platform can hold
// another program's window; elsewhere, as on the offscreen platform of the tests, that
// window stays hidden and the page still loads and runs). The two talk over the helper's
// standard input and output (pay_view_protocol.h).
#pragma once

#include "ui/main/pay_view.h"
#include "ui/main/pay_view_protocol.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QWindow>

class QProcess;
class QTimer;
class QWindow;

namespace norvela {

class PayProcessView : public PayView {
    Q_OBJECT
public:
    // What becomes of the helper's window on the platform the client runs on: held in the
    // page (X11, Windows), never shown (the screenless platforms of the tests: the page
    // still loads and runs), or no helper at all and the pay address in the browser
    // (Wayland and every other platform that cannot hold another program's window).
    enum class Placement { Held, Hidden, Browser };
    static Placement windowPlacement();
    // The helper beside the client ("norvela-payview", with ".exe" on Windows).
    static QString defaultProgram();
    // Waits this long for the helper to end after "quit" before killing it.
    static constexpr int kQuitWaitMs = 3000;
    // A helper that has not shown its window by then is taken for dead.
    static constexpr int kWindowWaitMs = 30000;
    // While it runs the helper is asked every kPingIntervalMs to answer; one that leaves
    // a question unanswered for kPingDeadlineMs is hung: it is ended and taken for dead.
    static constexpr int kPingIntervalMs = 5000;
    static constexpr int kPingDeadlineMs = 20000;

    PayProcessView(QWidget* host, PayViewHooks hooks, QString program);
    // Asks the helper to quit and lets it go; one that is still there after kQuitWaitMs
    // is killed (the window does not wait for it).
    ~PayProcessView() override;

    // Starts the helper without waiting for it: false, with the reason, when it cannot be
    // started at all; a start that fails later ends the view as a helper that died does.
    bool start(QString* error);
    // Other ping timing (for tests).
    void setPingTiming(int intervalMs, int deadlineMs);
    // Answers to pings received so far.
    int pongs() const { return m_pongs; }

    void load(const QUrl& url) override;
    void runScript(const QString& script) override;
    bool loadFinished() const override { return m_loaded; }
    int loadCount() const override { return m_loadCount; }
    QUrl url() const override { return m_url; }
    QWidget* widget() const override { return m_frame.data(); }

    // The helper's process id while it runs, else 0.
    qint64 helperPid() const;
    // True when the helper's window is held in the host.
    bool embedded() const { return m_container != nullptr; }
    // The helper's window while held, else 0.
    WId heldWindow() const { return m_foreign ? m_foreign->winId() : 0; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void readOutput();
    void handle(const QJsonObject& message);
    void send(const QJsonObject& message);
    void embed(const QString& id);
    void gone(const QString& reason);
    void sendSize();
    void ping();
    void place();      // puts the held window where the page area is now
    void placeSoon();  // the same once the events in hand have been handled

    PayViewHooks m_hooks;
    QString m_program;
    QPointer<QWidget> m_host;
    QPointer<QWidget> m_frame;      // child of the host, fills it
    QPointer<QWidget> m_container;  // holds the helper's window, in m_frame
    QPointer<QWindow> m_foreign;    // the helper's window as held by m_container
    QPointer<QWidget> m_top;        // the host's top-level window, watched while holding
    bool m_placeQueued = false;
    QProcess* m_process = nullptr;  // this view's until it ends, then let go to end alone
    QTimer* m_windowWait = nullptr;
    QTimer* m_pingTimer = nullptr;
    int m_pingIntervalMs = kPingIntervalMs;
    int m_pingDeadlineMs = kPingDeadlineMs;
    int m_pingSeq = 0;
    int m_pongSeq = 0;      // the last question answered
    qint64 m_pingSentAt = 0;  // of the oldest unanswered question, monotonic ms; 0: none
    int m_pongs = 0;
    QElapsedTimer m_clock;
    bool m_starting = false;
    PayLineSplitter m_lines;
    bool m_gone = false;
    bool m_windowSeen = false;
    bool m_loaded = false;
    int m_loadCount = 0;
    int m_seq = 0;  // of the last load()
    QUrl m_url;
};

}  // namespace norvela
