#include "ui/payview/pay_web_view.h"

#include <QFile>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWidget>

namespace norvela {

namespace {

class PayPage : public QWebEnginePage {
public:
    explicit PayPage(QObject* parent) : QWebEnginePage(parent) {}

protected:
    // No window is ever made here: the requests the view lets through go to the browser
    // (newWindowRequested, handled before this is asked).
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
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
  // "_self" loads here; a named frame, "_parent" or "_top" opens nothing; the rest asks the
  // engine for a new window, which the view hands to the browser only when the user asked
  // for it on the pay page (checked outside this page's reach).
  var nativeOpen = window.open;
  function kind(target) {
    if (target === "_self") return "self";
    if (target === "" || target === "_blank") return "browser";
    return "nothing";
  }
  window.open = function (url, target) {
    var t = target === undefined ? "" : String(target);
    var href = url === undefined ? "" : absolute(url);
    var k = kind(t);
    if (k === "self") call("openWindow", [href, t]);
    else if (k === "browser") nativeOpen.call(window, href, "_blank", "noopener");
    return null;
  };
  document.addEventListener("click", function (event) {
    var node = event.target;
    while (node && node.nodeName !== "A") node = node.parentNode;
    if (!node || !node.hasAttribute("target")) return;
    if (kind(node.getAttribute("target")) === "nothing") event.preventDefault();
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
    auto* page = new PayPage(m_view);
    // The one way to the browser for a new window: asked for by the user (a click, a key)
    // on a page of the pay address's origin, for a web address. A page cannot fake either
    // from its scripts or through the channel.
    connect(page, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        const QUrl url = request.requestedUrl();
        if (!request.isUserInitiated() || !this->page() || !sameOrigin(this->page()->url(), m_payAddress) ||
            !isViewableAddress(url)) {
            qWarning("norvela-payview: a new window the user did not ask for on the pay page is refused");
            return;
        }
        if (m_openInBrowser) m_openInBrowser(url.toString());
    });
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
        // Only the engine knows whether the user asked for it: such windows come through
        // newWindowRequested, never through the channel.
        qWarning("norvela-payview: a new window asked for through the channel is refused");
        break;
    case NewWindowAction::Nothing:
        break;
    }
}

}  // namespace norvela
