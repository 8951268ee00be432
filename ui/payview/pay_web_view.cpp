#include "ui/payview/pay_web_view.h"

#include <QFile>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWidget>

namespace norvela {

namespace {

// A window the page opens without going through the injected script (a form with a
// target, say) gets a throw-away page that hands its first address to the browser.
class BrowserHandoffPage : public QWebEnginePage {
public:
    BrowserHandoffPage(QWebEngineProfile* profile, std::function<void(const QString&)> open, QObject* parent)
        : QWebEnginePage(profile, parent), m_open(std::move(open))
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
    {
        if (!m_done) {
            m_done = true;
            if (m_open) m_open(url.toString());
            deleteLater();
        }
        return false;
    }

private:
    std::function<void(const QString&)> m_open;
    bool m_done = false;
};

class PayPage : public QWebEnginePage {
public:
    PayPage(std::function<void(const QString&)> open, QObject* parent)
        : QWebEnginePage(parent), m_open(std::move(open))
    {
    }

protected:
    QWebEnginePage* createWindow(WebWindowType) override
    {
        return new BrowserHandoffPage(profile(), m_open, this);  // deletes itself after its first address
    }

private:
    std::function<void(const QString&)> m_open;
};

}  // namespace

void PayBridge::alipayJump(const QString& a, const QString& b)
{
    if (callerAllowed && !callerAllowed()) return;
    if (onJump) onJump(a, b);
}

void PayBridge::openWindow(const QString& url, const QString& target)
{
    if (callerAllowed && !callerAllowed()) return;
    if (onNewWindow) onNewWindow(url, target);
}

QString PayWebView::injectedScript()
{
    QFile channelJs(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString script;
    if (channelJs.open(QIODevice::ReadOnly)) script = QString::fromUtf8(channelJs.readAll());
    script += QStringLiteral(R"JS(
;(function () {
  if (window.__norvelaPay) return;
  window.__norvelaPay = true;
  var bridge = null, queue = [];
  function call(name, args) {
    if (bridge) bridge[name].apply(bridge, args); else queue.push([name, args]);
  }
  // The pay page calls this when a payment is done or an address is for the browser.
  window.alipay_Jump = function (a, b) {
    call("alipayJump", [String(a), String(b)]);
    return undefined;
  };
  function absolute(url) {
    try { return new URL(String(url), document.baseURI).href; } catch (e) { return String(url); }
  }
  window.open = function (url, target) {
    call("openWindow", [url === undefined ? "" : absolute(url), target === undefined ? "" : String(target)]);
    return null;
  };
  document.addEventListener("click", function (event) {
    var node = event.target;
    while (node && node.nodeName !== "A") node = node.parentNode;
    if (!node || !node.hasAttribute("target")) return;
    var target = node.getAttribute("target");
    if (target === "_self") return;
    event.preventDefault();
    call("openWindow", [node.href, target]);
  }, true);
  function connect() {
    if (!(window.qt && qt.webChannelTransport)) { setTimeout(connect, 10); return; }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.norvelaPay;
      var pending = queue; queue = [];
      pending.forEach(function (q) { bridge[q[0]].apply(bridge, q[1]); });
    });
  }
  connect();
})();
)JS");
    return script;
}

PayWebView::PayWebView(QWidget* host, JumpHandler onJump, BrowserOpener openInBrowser)
    : PayView(host), m_openInBrowser(std::move(openInBrowser))
{
    m_bridge.onJump = std::move(onJump);
    m_bridge.onNewWindow = [this](const QString& url, const QString& target) { onNewWindow(url, target); };
    m_bridge.callerAllowed = [this] { return page() && sameOrigin(page()->url(), m_payAddress); };
    m_view = new QWebEngineView(host);  // owned by host
    auto* page = new PayPage(m_openInBrowser, m_view);
    m_view->setPage(page);
    m_view->setGeometry(0, 0, host->width(), host->height());
    m_view->setContextMenuPolicy(Qt::NoContextMenu);

    QWebEngineScript script;
    script.setName(QStringLiteral("norvela-pay"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(injectedScript());
    page->scripts().insert(script);

    m_channel = new QWebChannel(this);
    m_channel->registerObject(QStringLiteral("norvelaPay"), &m_bridge);
    page->setWebChannel(m_channel, QWebEngineScript::MainWorld);

    connect(m_view, &QWebEngineView::loadStarted, this, [this] {
        m_loaded = false;
        emit loadStarted();
    });
    connect(m_view, &QWebEngineView::urlChanged, this, &PayWebView::urlChanged);
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) return;
        // A load that a newer load() cut short ends too: only the address asked for last
        // counts as loaded.
        if (!m_requested.isEmpty() &&
            !info.url().matches(m_requested, QUrl::StripTrailingSlash | QUrl::NormalizePathSegments))
            return;
        m_requested.clear();
        m_loaded = true;
        ++m_loadCount;
        emit loadDone();
    });
    m_view->show();
}

PayWebView::~PayWebView()
{
    // The view owns the page, which refers to the channel: the view goes first.
    delete m_view.data();
    delete m_channel;
}

QUrl PayWebView::url() const
{
    return m_view ? m_view->url() : QUrl();
}

QWidget* PayWebView::widget() const
{
    return m_view.data();
}

QWebEngineView* PayWebView::view() const
{
    return m_view.data();
}

QWebEnginePage* PayWebView::page() const
{
    return m_view ? m_view->page() : nullptr;
}

void PayWebView::load(const QUrl& url)
{
    // Not finished until this address has loaded, whatever the last one did.
    m_loaded = false;
    m_requested = url;
    m_payAddress = url;
    if (m_view) m_view->load(url);
}

void PayWebView::runScript(const QString& script)
{
    if (auto* p = page()) p->runJavaScript(script);
}

void PayWebView::onNewWindow(const QString& url, const QString& target)
{
    switch (newWindowAction(target)) {
    case NewWindowAction::SameView:
        if (isViewableAddress(QUrl(url)) && m_view) {
            m_loaded = false;
            m_view->load(QUrl(url));
        }
        break;
    case NewWindowAction::Browser:
        if (m_openInBrowser) m_openInBrowser(url);
        break;
    case NewWindowAction::Nothing:
        break;
    }
}

}  // namespace norvela
