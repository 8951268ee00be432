#include "ui/main/pay_process_view.h"

#include "platform/process_list.h"
#include "ui/main/pay_helper_user.h"
#include "ui/main/pay_window_owner.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <utility>

namespace norvela {

namespace {

// Platforms where a window of another program can be put inside one of ours.
bool canHoldForeignWindows()
{
    return PayProcessView::windowPlacement() == PayProcessView::Placement::Held;
}

// Ends a helper this process no longer talks to: "quit" and the end of its input, then a
// kill if it is still there after the wait. The process object deletes itself once the
// helper has ended (or, at the latest, with the application, which kills it).
void letHelperGo(QProcess* process)
{
    process->disconnect();
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    process->setParent(app);
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    // The client ending meanwhile gives it the rest of its time (it quits in a fraction of
    // a second) before the process object kills it.
    QObject::connect(app, &QObject::destroyed, process, [process] {
        if (!process->waitForFinished(PayProcessView::kQuitWaitMs)) process->kill();
        process->waitForFinished(1000);
    });
    process->write(encodePayMessage({{QStringLiteral("op"), QStringLiteral("quit")}}));
    process->waitForBytesWritten(100);
    process->closeWriteChannel();
    QTimer::singleShot(PayProcessView::kQuitWaitMs, process, [process] {
        if (process->state() != QProcess::NotRunning) process->kill();
    });
}

}  // namespace

PayProcessView::Placement PayProcessView::windowPlacement()
{
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb") || platform == QLatin1String("windows")) return Placement::Held;
    // No screen at all (the tests' platforms): the page loads and runs unseen.
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return Placement::Hidden;
    // Wayland above all: a program can neither hold nor place another program's window.
    return Placement::Browser;
}

QString PayProcessView::defaultProgram()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') +
           QString::fromStdString(platform::programFileName("norvela-payview"));
}

PayProcessView::PayProcessView(QWidget* host, PayViewHooks hooks, QString program)
    : PayView(host), m_hooks(std::move(hooks)), m_program(std::move(program)), m_host(host)
{
    m_clock.start();
    m_frame = new QWidget(host);
    m_frame->setGeometry(host->rect());
    auto* layout = new QVBoxLayout(m_frame);
    layout->setContentsMargins(0, 0, 0, 0);
    m_frame->show();
    host->installEventFilter(this);
}

PayProcessView::~PayProcessView()
{
    if (m_host) m_host->removeEventFilter(this);
    if (m_top) m_top->removeEventFilter(this);
    if (m_process) letHelperGo(std::exchange(m_process, nullptr));
    // The helper's window is handed back unmapped before the container goes: destroying
    // the container would destroy it under the helper, which is still on its way out.
    if (m_foreign) {
        m_foreign->hide();
        m_foreign->setParent(nullptr);
        delete m_foreign.data();
    }
    delete m_frame.data();
}

bool PayProcessView::start(QString* error)
{
    const QFileInfo file(m_program);
    if (!file.exists() || !file.isExecutable()) {
        if (error) *error = QStringLiteral("no helper program");
        return false;
    }
    m_process = new QProcess(this);
    if (!prepareHelperUser(*m_process, error)) {
        delete std::exchange(m_process, nullptr);
        return false;
    }
    // The helper shows its window on the client's platform (X11 through XWayland when the
    // client chose it), whatever the environment would pick for it.
    QProcessEnvironment env = m_process->processEnvironment();
    if (env.isEmpty()) env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QGuiApplication::platformName());
    m_process->setProcessEnvironment(env);
    // The helper's messages go where the client's go; its output is the protocol.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &PayProcessView::readOutput);
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart || e == QProcess::Crashed) gone(m_process->errorString());
    });
    connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        gone(status == QProcess::CrashExit ? QStringLiteral("the helper ended abnormally")
                                           : QStringLiteral("the helper ended (exit code %1)").arg(code));
    });
    // Not waited for: the window's thread goes on while the system starts the helper. A
    // start that fails at once is reported here; one that fails later, as the helper
    // ending.
    m_starting = true;
    m_process->start(m_program, {});
    m_starting = false;
    if (m_process->state() == QProcess::NotRunning) {
        if (error) *error = m_process->errorString();
        m_process->disconnect(this);
        delete std::exchange(m_process, nullptr);
        return false;
    }
    m_windowWait = new QTimer(this);
    m_windowWait->setSingleShot(true);
    connect(m_windowWait, &QTimer::timeout, this, [this] {
        if (!m_windowSeen) gone(QStringLiteral("the helper showed no window"));
    });
    m_windowWait->start(kWindowWaitMs);
    m_pingTimer = new QTimer(this);
    connect(m_pingTimer, &QTimer::timeout, this, &PayProcessView::ping);
    m_pingTimer->start(m_pingIntervalMs);
    sendSize();
    return true;
}

void PayProcessView::setPingTiming(int intervalMs, int deadlineMs)
{
    m_pingIntervalMs = std::max(1, intervalMs);
    m_pingDeadlineMs = std::max(1, deadlineMs);
    if (m_pingTimer) m_pingTimer->start(std::min(m_pingIntervalMs, m_pingDeadlineMs));
}

void PayProcessView::ping()
{
    if (!m_process || m_gone) return;
    const qint64 now = m_clock.elapsed();
    if (m_pingSentAt != 0 && now - m_pingSentAt >= m_pingDeadlineMs) {
        // Hung: its window is left to it no longer than it takes to end it.
        m_pingTimer->stop();
        QProcess* process = std::exchange(m_process, nullptr);
        process->disconnect(this);
        process->kill();
        letHelperGo(process);
        gone(QStringLiteral("the helper stopped answering (no answer in %1 ms)").arg(m_pingDeadlineMs));
        return;
    }
    if (m_pingSentAt == 0) m_pingSentAt = std::max<qint64>(1, now);
    send({{QStringLiteral("op"), QStringLiteral("ping")}, {QStringLiteral("seq"), ++m_pingSeq}});
}

qint64 PayProcessView::helperPid() const
{
    return m_process ? m_process->processId() : 0;
}

void PayProcessView::load(const QUrl& url)
{
    // Not finished until this address has loaded, whatever the last one did.
    m_loaded = false;
    m_url = url;
    send({{QStringLiteral("op"), QStringLiteral("load")},
          {QStringLiteral("url"), url.toString()},
          {QStringLiteral("seq"), ++m_seq}});
}

void PayProcessView::runScript(const QString& script)
{
    send({{QStringLiteral("op"), QStringLiteral("runScript")}, {QStringLiteral("script"), script}});
}

void PayProcessView::send(const QJsonObject& message)
{
    // Written while it is still starting too: the process holds it until the helper reads.
    if (m_process && m_process->state() != QProcess::NotRunning) m_process->write(encodePayMessage(message));
}

void PayProcessView::sendSize()
{
    if (!m_host) return;
    send({{QStringLiteral("op"), QStringLiteral("resize")},
          {QStringLiteral("w"), m_host->width()},
          {QStringLiteral("h"), m_host->height()}});
}

bool PayProcessView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_host && event->type() == QEvent::Resize) {
        if (m_frame) m_frame->setGeometry(m_host->rect());
        sendSize();
    }
    // The page area moves within the window with the layout and the window's size; the
    // held window follows, once the layout has settled.
    const QEvent::Type type = event->type();
    if ((watched == m_host || watched == m_top || watched == m_container) &&
        (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show || type == QEvent::LayoutRequest))
        placeSoon();
    return PayView::eventFilter(watched, event);
}

void PayProcessView::readOutput()
{
    if (!m_process) return;
    readPayMessages(m_lines, m_process->readAllStandardOutput(), "pay view: helper", [this](const QJsonObject& message) {
        handle(message);
        return !m_gone;
    });
}

void PayProcessView::handle(const QJsonObject& message)
{
    const QString op = message.value(QLatin1String("op")).toString();
    if (op == QLatin1String("shown")) {
        place();
    } else if (op == QLatin1String("pong")) {
        const int seq = message.value(QLatin1String("seq")).toInt();
        if (seq <= 0 || seq > m_pingSeq || seq <= m_pongSeq) return;
        m_pongSeq = seq;
        ++m_pongs;
        // Every question up to this one is answered; a later one is pending from now on.
        m_pingSentAt = seq == m_pingSeq ? 0 : std::max<qint64>(1, m_clock.elapsed());
    } else if (op == QLatin1String("window")) {
        // Sent again when the helper has had to make its window anew.
        m_windowSeen = true;
        embed(message.value(QLatin1String("id")).toString());
    } else if (op == QLatin1String("loading")) {
        if (message.value(QLatin1String("seq")).toInt() == m_seq) m_loaded = false;
    } else if (op == QLatin1String("loaded")) {
        m_loadCount = std::max(m_loadCount, message.value(QLatin1String("count")).toInt());
        // A load the view asked for before the last one does not finish the last one.
        if (message.value(QLatin1String("seq")).toInt() == m_seq) {
            m_loaded = true;
            m_url = QUrl(message.value(QLatin1String("url")).toString());
        }
    } else if (op == QLatin1String("url")) {
        const QUrl url(message.value(QLatin1String("url")).toString());
        if (url.isValid() && !url.isEmpty()) m_url = url;
    } else if (op == QLatin1String("jump")) {
        if (m_hooks.onJump)
            m_hooks.onJump(message.value(QLatin1String("a")).toString(), message.value(QLatin1String("b")).toString());
    } else if (op == QLatin1String("openInBrowser")) {
        if (m_hooks.openInBrowser) m_hooks.openInBrowser(message.value(QLatin1String("url")).toString());
    } else {
        qWarning("pay view: unknown helper message ignored");
    }
}

void PayProcessView::embed(const QString& id)
{
    if (!canHoldForeignWindows() || !m_frame) return;  // the helper's window stays hidden
    bool ok = false;
    const quint64 value = id.toULongLong(&ok);
    if (!ok || value == 0) {
        qWarning("pay view: the helper named no window");
        return;
    }
    if (m_foreign && m_foreign->winId() == static_cast<WId>(value)) return;
    // Only a window of the helper's own process is held: any other would be put in the page.
    if (const WindowOwner owner = windowOwner(static_cast<WId>(value), helperPid()); owner != WindowOwner::Process) {
        gone(owner == WindowOwner::Other ? QStringLiteral("the helper named a window of another process")
                                         : QStringLiteral("whose window the helper named cannot be told"));
        return;
    }
    // The helper's earlier window is gone; so goes what held it.
    delete m_container.data();
    QWindow* window = QWindow::fromWinId(static_cast<WId>(value));
    if (!window) {
        qWarning("pay view: the helper's window cannot be held here");
        return;
    }
    m_foreign = window;
    m_container = QWidget::createWindowContainer(window, m_frame);
    m_container->setFocusPolicy(Qt::StrongFocus);
    m_frame->layout()->addWidget(m_container);
    m_container->installEventFilter(this);
    m_container->show();
    if (m_top) m_top->removeEventFilter(this);
    m_top = m_host ? m_host->window() : nullptr;
    if (m_top) m_top->installEventFilter(this);
    place();
    sendSize();
    send({{QStringLiteral("op"), QStringLiteral("show")}});
}

void PayProcessView::placeSoon()
{
    if (!m_foreign || m_placeQueued) return;
    m_placeQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_placeQueued = false;
        place();
    });
}

void PayProcessView::place()
{
    if (!m_foreign || !m_container) return;
    // As the container places it: in the container's own native window where it has one,
    // else in the top-level window at the container's place there.
    const bool inContainer = m_container->windowHandle() && m_foreign->parent() == m_container->windowHandle();
    const QPoint at = inContainer ? QPoint() : m_container->mapTo(m_container->window(), QPoint());
    // Set every time: the helper may have moved it meanwhile, unknown to this side.
    m_foreign->setGeometry(QRect(at, m_container->size()));
}

void PayProcessView::gone(const QString& reason)
{
    if (m_gone) return;
    m_gone = true;
    m_loaded = false;
    if (m_windowWait) m_windowWait->stop();
    if (m_pingTimer) m_pingTimer->stop();
    // A failure inside start() is its own answer.
    if (m_starting) return;
    if (m_hooks.onGone) m_hooks.onGone(reason);
}

}  // namespace norvela
