// The pay page's web view inside @ID_ui_payPage: loads the service's pay page, gives the
// page its global function alipay_Jump(a, b) through a web channel and a script injected
// at document creation, and applies the new-window rule by target frame name.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

class QWebChannel;
class QWebEnginePage;
class QWebEngineView;
class QWidget;

namespace norvela {

enum class NewWindowAction {
    SameView,  // "_self"
    Browser,   // "" or "_blank"
    Nothing,   // any other frame name
};
NewWindowAction newWindowAction(const QString& targetFrame);

// The page's script may use the bridge only while the view shows a page of the pay
// address's origin (scheme, host and port); a page the pay page links to may not.
bool sameOrigin(const QUrl& page, const QUrl& payAddress);
// Only web addresses (http and https with a host) are loaded in the view by "_self", as
// only they go to the browser.
bool isViewableAddress(const QUrl& url);

// The object the page's script reaches through the channel.
class PayBridge : public QObject {
    Q_OBJECT
public:
    std::function<void(const QString& a, const QString& b)> onJump;
    std::function<void(const QString& url, const QString& target)> onNewWindow;
    std::function<bool()> callerAllowed;  // false: the call comes from a page of another origin

public slots:
    void alipayJump(const QString& a, const QString& b);
    void openWindow(const QString& url, const QString& target);
};

class PayWebView : public QObject {
    Q_OBJECT
public:
    using JumpHandler = std::function<void(const QString& a, const QString& b)>;
    using BrowserOpener = std::function<void(const QString& url)>;

    // Fills host (at its origin, its size); the view is host's child.
    PayWebView(QWidget* host, JumpHandler onJump, BrowserOpener openInBrowser);

    // Loads the service's pay address; its origin is the one the bridge serves.
    void load(const QUrl& url);
    QWebEngineView* view() const;
    QWebEnginePage* page() const;
    // Runs script in the page (tests call the page's functions this way).
    void runScript(const QString& script);
    bool loadFinished() const { return m_loaded; }
    int loadCount() const { return m_loadCount; }

    // The script injected into every document of the view.
    static QString injectedScript();

private:
    void onNewWindow(const QString& url, const QString& target);

    QPointer<QWebEngineView> m_view;
    PayBridge m_bridge;
    QWebChannel* m_channel = nullptr;  // child of this
    BrowserOpener m_openInBrowser;
    QUrl m_payAddress;
    bool m_loaded = false;
    int m_loadCount = 0;
    QUrl m_requested;  // the address of the last load() until it has finished
};

}  // namespace norvela
