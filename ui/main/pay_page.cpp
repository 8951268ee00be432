// The pay page: the view of the pay address in its helper program, made when the page is
// shown and released a while after it was left, or the address in the browser where no
// window of another program can be held; the page's script calls.
#include "ui/main/pay_page.h"

#include "app/client_state.h"
#include "app/debug_log.h"
#include "app/message_bus.h"
#include "service/endpoints.h"
#include "ui/main/ansi_qstring.h"
#include "ui/main/login_dlg.h"
#include "ui/main/pay_process_view.h"
#include "ui/main/window_messages.h"

#include <QEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace norvela {

namespace {

// Keeps a widget over the whole of its parent, through every resize of the parent.
class FillParent : public QObject {
public:
    explicit FillParent(QWidget* widget) : QObject(widget), m_widget(widget)
    {
        if (QWidget* parent = widget->parentWidget()) {
            parent->installEventFilter(this);
            widget->setGeometry(parent->rect());
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize && watched == m_widget->parentWidget())
            m_widget->setGeometry(m_widget->parentWidget()->rect());
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* m_widget;
};

}  // namespace

PayPage::PayPage(CLoginDlg& dlg) : m_dlg(dlg) {}

PayPage::~PayPage() = default;

bool PayPage::Rate::allow()
{
    const auto now = std::chrono::steady_clock::now();
    while (!recent.empty() && now - recent.front() >= window) recent.pop_front();
    if (static_cast<int>(recent.size()) >= limit) return false;
    recent.push_back(now);
    return true;
}

void PayPage::load()
{
    ++m_loads;
    m_address = QUrl(fromAnsi(m_pageUrl + ClientState::instance().sessionIdCopy()));
    QWidget* host = m_dlg.element(QStringLiteral("@ID_ui_payPage"));
    if (!host || !m_dlg.services().payWebEnabled) return;
    // Until the page is shown the address is only recorded: the web engine and its
    // helper processes cost more memory than the rest of the program, and most runs
    // never open the page. The view, once made, follows every reload.
    if (!m_view && !m_shown) return;
    if (!m_view && PayProcessView::windowPlacement() == PayProcessView::Placement::Browser) {
        showInBrowser(host);
        return;
    }
    if (!m_view && !createView(host)) return;
    m_view->load(m_address);
}

bool PayPage::createView(QWidget* host)
{
    const QString program = m_program.isEmpty() ? PayProcessView::defaultProgram() : m_program;
    PayViewHooks hooks;
    hooks.onJump = [](const QString& a, const QString& b) {
        auto& st = ClientState::instance();
        st.jsArg1 = a.toStdU16String();
        st.jsArg2 = b.toStdU16String();
        MessageBus::instance().send(wm::kMsgJsbackJump, 0, 0);
    };
    hooks.openInBrowser = [this](const QString& url) {
        if (m_handOffs.allow()) m_dlg.openInBrowser(url);
        else writeDebugLog("pay page: browser hand-off dropped (too soon): " + toAnsi(url));
    };
    hooks.onGone = [this, program](const QString& reason) { viewGone(program + QStringLiteral(": ") + reason); };
    auto* view = new PayProcessView(host, std::move(hooks), program);
    QString error;
    if (!view->start(&error)) {
        delete view;
        showUnavailable(program + QStringLiteral(": ") + error);
        return false;
    }
    delete m_unavailable.data();
    m_view = view;
    // The background picture stays under the view.
    if (QWidget* bk = m_dlg.element(QStringLiteral("@ID_shp_paybkpic"))) bk->lower();
    return true;
}

void PayPage::showInBrowser(QWidget* host)
{
    // Once for each address while the page is shown (a new sign-in is a new address); the
    // button opens it again whenever the user asks.
    if (m_shown && m_browserAddress != m_address && CLoginDlg::isWebAddress(m_address)) {
        m_browserAddress = m_address;
        m_dlg.openInBrowser(m_address.toString());
    }
    if (!m_inBrowser) {
        m_inBrowser = new QWidget(host);
        auto* layout = new QVBoxLayout(m_inBrowser);
        layout->addStretch();
        auto* text = new QLabel(QStringLiteral("支付页面已在浏览器中打开，请在浏览器中完成支付"), m_inBrowser);
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        layout->addWidget(text);
        auto* again = new QPushButton(QStringLiteral("在浏览器中再次打开"), m_inBrowser);
        again->setObjectName(QStringLiteral("payOpenInBrowserAgain"));
        again->setCursor(Qt::PointingHandCursor);
        QObject::connect(again, &QPushButton::clicked, &m_dlg, [this] { m_dlg.openInBrowser(m_address.toString()); });
        layout->addWidget(again, 0, Qt::AlignHCenter);
        layout->addStretch();
        new FillParent(m_inBrowser);
    }
    m_inBrowser->raise();
    m_inBrowser->show();
}

void PayPage::viewGone(const QString& reason)
{
    // Called from inside the view: it goes once the call has returned. A later showing of
    // the page starts the helper again.
    if (m_view) m_view->deleteLater();
    m_view.clear();
    if (m_releaseTimer) m_releaseTimer->stop();
    showUnavailable(reason);
}

void PayPage::showUnavailable(const QString& reason)
{
    writeDebugLog(utf8ToAnsi("支付页面加载失败： ") + toAnsi(reason));
    QWidget* host = m_dlg.element(QStringLiteral("@ID_ui_payPage"));
    if (!host) return;
    if (!m_unavailable) {
        m_unavailable = new QLabel(QStringLiteral("支付页面无法加载"), host);
        m_unavailable->setAlignment(Qt::AlignCenter);
        m_unavailable->setWordWrap(true);
        new FillParent(m_unavailable);
    }
    m_unavailable->raise();
    m_unavailable->show();
}

void PayPage::pageShown(bool shown)
{
    m_shown = shown;
    if (shown) {
        if (m_releaseTimer) m_releaseTimer->stop();
        return;
    }
    if (!m_view) return;
    if (!m_releaseTimer) {
        m_releaseTimer = new QTimer(&m_dlg);
        m_releaseTimer->setSingleShot(true);
        QObject::connect(m_releaseTimer, &QTimer::timeout, &m_dlg, [this] {
            if (!m_shown) releaseView();
        });
    }
    // Counted from the moment the page was left, not from the last page change.
    if (!m_releaseTimer->isActive()) m_releaseTimer->start(m_releaseDelayMs);
}

void PayPage::releaseView()
{
    if (m_releaseTimer) m_releaseTimer->stop();
    // Ends the helper, and with it the web engine and all its processes.
    delete m_view.data();
    // The view's last parts go with the events it leaves behind; then its memory is free.
    m_dlg.scheduleMemoryRelease();
}

void PayPage::setBackground(QByteArray picture)
{
    m_background = std::move(picture);
    if (m_shown) showBackground();
}

void PayPage::showBackground()
{
    if (m_background.isEmpty()) return;
    QPixmap picture;
    const bool read = picture.loadFromData(m_background);
    m_background.clear();
    if (!read) return;
    if (auto* bk = m_dlg.elementAs<QLabel>(QStringLiteral("@ID_shp_paybkpic"))) {
        bk->setScaledContents(true);
        bk->setPixmap(picture);
    }
}

void PayPage::onScriptCall()
{
    const auto& st = ClientState::instance();
    if (st.jsArg2 == u"alipay_Jump") {
        if (m_handOffs.allow()) m_dlg.openInBrowser(QString::fromStdU16String(st.jsArg1));
        else writeDebugLog("pay page: alipay_Jump dropped (too soon)");
    } else if (st.jsArg2 == u"success" && st.jsArg1 == u"pay_status") {
        if (!m_statusReloads.allow()) {
            writeDebugLog("pay page: pay_status dropped (too soon)");
            return;
        }
        load();
        startUserInfo(static_cast<std::int32_t>(wm::kMsgGetUserInfo));
    }
}

}  // namespace norvela
