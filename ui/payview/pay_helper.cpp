#include "ui/payview/pay_helper.h"

#include "ui/payview/pay_web_view.h"

#include <QEvent>
#include <QJsonValue>
#include <QTimer>
#include <QVBoxLayout>
#include <QtDebug>

namespace norvela {

namespace {

constexpr int kMaxSide = 16384;  // a larger window is a mistake, not a request

}  // namespace

PayHelper::PayHelper(std::FILE* out) : m_out(out), m_window(std::make_unique<QWidget>())
{
    m_window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    m_window->setWindowTitle(QStringLiteral("norvela-payview"));
    // Placed once, while still its own: showing it later then leaves its place alone
    // (the client places it in its page).
    m_window->setGeometry(0, 0, 760, 530);
    auto* layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = new PayWebView(
        m_window.get(),
        [this](const QString& a, const QString& b) {
            send({{QStringLiteral("op"), QStringLiteral("jump")}, {QStringLiteral("a"), a}, {QStringLiteral("b"), b}});
        },
        [this](const QString& url) {
            send({{QStringLiteral("op"), QStringLiteral("openInBrowser")}, {QStringLiteral("url"), url}});
        });
    m_view->setParent(this);
    layout->addWidget(m_view->widget());
    connect(m_view, &PayWebView::loadStarted, this,
            [this] { send({{QStringLiteral("op"), QStringLiteral("loading")}, {QStringLiteral("seq"), m_seq}}); });
    connect(m_view, &PayWebView::loadDone, this, [this] {
        announceWindow();
        send({{QStringLiteral("op"), QStringLiteral("loaded")},
              {QStringLiteral("url"), m_view->url().toString()},
              {QStringLiteral("count"), m_view->loadCount()},
              {QStringLiteral("seq"), m_seq}});
    });
    connect(m_view, &PayWebView::urlChanged, this, [this](const QUrl& url) {
        send({{QStringLiteral("op"), QStringLiteral("url")}, {QStringLiteral("url"), url.toString()}});
    });
}

PayHelper::~PayHelper()
{
    // The web view and its page go before the window that shows them.
    delete m_view;
}

void PayHelper::announceWindowSoon()
{
    m_window->installEventFilter(this);
    // A first load that never ends still gets the window to the client.
    QTimer::singleShot(10000, this, [this] { announceWindow(); });
}

void PayHelper::announceWindow()
{
    const WId id = m_window->winId();  // made now if need be; shown only once taken in
    if (m_announced && id == m_announcedId) return;
    m_announced = true;
    m_announcedId = id;
    send({{QStringLiteral("op"), QStringLiteral("window")}, {QStringLiteral("id"), QString::number(quint64(id))}});
}

bool PayHelper::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window.get() && event->type() == QEvent::WinIdChange && m_announced)
        QTimer::singleShot(0, this, [this] { announceWindow(); });
    return QObject::eventFilter(watched, event);
}

void PayHelper::receive(const QByteArray& data)
{
    readPayMessages(m_lines, data, "norvela-payview", [this](const QJsonObject& message) {
        handle(message);
        return true;
    });
}

void PayHelper::handle(const QJsonObject& message)
{
    const QString op = message.value(QLatin1String("op")).toString();
    if (op == QLatin1String("load")) {
        const QUrl url(message.value(QLatin1String("url")).toString());
        // Only the pay address, a web address, is ever loaded here.
        if (!isViewableAddress(url)) {
            qWarning("norvela-payview: load of a non-web address ignored");
            return;
        }
        m_seq = message.value(QLatin1String("seq")).toInt();
        m_view->load(url);
    } else if (op == QLatin1String("runScript")) {
        m_view->runScript(message.value(QLatin1String("script")).toString());
    } else if (op == QLatin1String("resize")) {
        const int w = message.value(QLatin1String("w")).toInt();
        const int h = message.value(QLatin1String("h")).toInt();
        // Once held by the client, the window is sized and placed by the client alone: a
        // resize from here would also place it by this program's stale idea of where it is.
        if (!m_shown && w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide) m_window->resize(w, h);
    } else if (op == QLatin1String("show")) {
        // Not placed here: the client places it where its page is. A placing of its own
        // races the client's, as both talk to the display on connections of their own, and
        // could leave it over the client's title bar.
        m_shown = true;
        m_window->show();
        // Told once the showing has gone out to the display (after this turn of the loop),
        // so the client's placing comes after it.
        QTimer::singleShot(0, this, [this] { send({{QStringLiteral("op"), QStringLiteral("shown")}}); });
    } else if (op == QLatin1String("ping")) {
        // Answered from the loop: a helper whose loop is stuck answers nothing.
        send({{QStringLiteral("op"), QStringLiteral("pong")}, {QStringLiteral("seq"), message.value(QLatin1String("seq"))}});
    } else if (op == QLatin1String("quit")) {
        m_window->hide();
        emit quitRequested();
    } else {
        qWarning("norvela-payview: unknown op ignored");
    }
}

void PayHelper::send(const QJsonObject& message)
{
    const QByteArray line = encodePayMessage(message);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), m_out);
    std::fflush(m_out);
}

}  // namespace norvela
