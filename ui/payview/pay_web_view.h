// The pay page's web view (built into the helper program norvela-payview, never into the
// client): loads the service's pay page, gives the page its global function
// alipay_Jump(a, b) through a web channel and a script injected at document creation, and
// applies the new-window rule by target frame name.
#pragma once

#include "ui/main/pay_view.h"

#include <QPointer>

class QWebChannel;
class QWebEnginePage;
class QWebEngineView;

namespace norvela {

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

class PayWebView : public PayView {
    Q_OBJECT
public:
    using JumpHandler = std::function<void(const QString& a, const QString& b)>;
    using BrowserOpener = std::function<void(const QString& url)>;

    // Fills host (at its origin, its size); the view is host's child.
    PayWebView(QWidget* host, JumpHandler onJump, BrowserOpener openInBrowser);
    // Deletes the web view and its page, so the page's renderer process can end.
    ~PayWebView() override;

    void load(const QUrl& url) override;
    void runScript(const QString& script) override;
    bool loadFinished() const override { return m_loaded; }
    int loadCount() const override { return m_loadCount; }
    QUrl url() const override;
    QWidget* widget() const override;

    QWebEngineView* view() const;
    QWebEnginePage* page() const;

    // The script injected into every document of the view.
    static QString injectedScript();

signals:
    void loadStarted();
    void loadDone();  // loadFinished() has become true, loadCount() has grown
    void urlChanged(const QUrl& url);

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
