// The pay page's view as the window sees it. The web view itself lives in the helper
// program norvela-payview (ui/payview/), started when the pay page is shown and ended a
// while after it was left: the web engine it needs is large, cannot be unloaded from a
// process, and most runs never open the page. Nothing here names a web-engine type, so
// the window and the client link none.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

namespace norvela {

// Rules of the page's windows and bridge (pay_view.cpp; built into the helper and the window).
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

struct PayViewHooks {
    std::function<void(const QString& a, const QString& b)> onJump;  // the page's alipay_Jump(a, b)
    std::function<void(const QString& url)> openInBrowser;
    // The view cannot go on (its helper did not start, or ended by itself): the window
    // drops the view and says so. Called at most once, never from the view's destructor.
    std::function<void(const QString& reason)> onGone;
};

// A view that fills its host (at its origin, its size, following its resizes). Deleting
// it ends the web view and everything the web engine runs for it.
class PayView : public QObject {
public:
    using QObject::QObject;
    ~PayView() override = default;

    // Loads the service's pay address; its origin is the one the bridge serves.
    virtual void load(const QUrl& url) = 0;
    // Runs script in the page (tests call the page's functions this way).
    virtual void runScript(const QString& script) = 0;
    // True once the address of the last load() has finished loading.
    virtual bool loadFinished() const = 0;
    // Loads finished so far (of the addresses load() asked for).
    virtual int loadCount() const = 0;
    // The address the view shows or is loading.
    virtual QUrl url() const = 0;
    virtual QWidget* widget() const = 0;
};

}  // namespace norvela
