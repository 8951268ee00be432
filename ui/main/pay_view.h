// The pay page's view as the window sees it. The view itself (pay_web_view.*) lives in the
// library norvela_payview beside the program, loaded the first time the pay page is
// shown: the web engine it needs is large, and most runs never open the page. Nothing here
// names a web-engine type, so the window and the program link none.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

namespace norvela {

// Rules of the page's windows and bridge (pay_view.cpp; built into the library and the window).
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
};

// A view that fills its host (at its origin, its size). Deleting it deletes the web view
// and its page, which lets the page's renderer process go.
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

// The library's one entry point, an extern "C" function of this type and name: the view,
// or nullptr with the reason in *error.
using PayViewFactory = PayView* (*)(QWidget* host, const PayViewHooks* hooks, QString* error);
inline constexpr char kPayViewFactoryName[] = "norvela_createPayView";

// Where the window looks for the library: beside the program, as "norvela_payview" (the
// loader adds the system's prefix and suffix: libnorvela_payview.so, norvela_payview.dll).
QString defaultPayViewLibrary();
// Loads the library (once; it stays loaded, as the web engine cannot be unloaded) and
// returns its factory, or nullptr with the loader's reason in *error.
PayViewFactory loadPayViewFactory(const QString& library, QString* error);
// True once a load of the library has succeeded in this process.
bool payViewLibraryLoaded();

}  // namespace norvela
