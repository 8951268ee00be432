// The pay page (page 4) of the main window: owns the pay address and background picture,
// the view that shows the address (a helper program started when the page is shown), the
// texts shown when the helper cannot show it or the page went to the browser, the release
// of the view once the page has been left a while, and the limits on the page's own
// hand-offs and reloads. The window forwards the page's messages here.
#pragma once

#include "ui/main/pay_view.h"

#include <QByteArray>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <deque>
#include <string>

class QWidget;

namespace norvela {

class CLoginDlg;

class PayPage {
public:
    explicit PayPage(CLoginDlg& dlg);
    ~PayPage();
    PayPage(const PayPage&) = delete;
    PayPage& operator=(const PayPage&) = delete;

    // The pay address without the session id (from the start-up configuration).
    void setPageUrl(std::string url) { m_pageUrl = std::move(url); }
    const std::string& pageUrl() const { return m_pageUrl; }
    // The helper program (empty: PayProcessView::defaultProgram()) and how long the view
    // outlives the page once it has been left.
    void setProgram(const QString& program) { m_program = program; }
    void setReleaseDelay(int ms) { m_releaseDelayMs = ms; }

    // Records the pay address; loads it into the view when the view exists or the page is
    // shown (creating the view then).
    void load();
    // The page shown or left: cancels or starts the release of the view.
    void pageShown(bool shown);
    // Deletes the view (its helper program ends); the address stays recorded.
    void releaseView();
    // The page's background picture as downloaded: kept until the page is shown, then
    // decoded into it.
    void setBackground(QByteArray picture);
    void showBackground();
    bool backgroundPending() const { return !m_background.isEmpty(); }
    // The page's script calls (message 2048): "alipay_Jump" hands an address to the
    // browser, "pay_status" "success" reloads the page and the account's details.
    void onScriptCall();

    // What the page shows, for the window's tests and the screenshots.
    PayView* view() const { return m_view.data(); }
    int loads() const { return m_loads; }
    const QUrl& address() const { return m_address; }
    QLabel* unavailableText() const { return m_unavailable.data(); }
    QWidget* inBrowserPanel() const { return m_inBrowser.data(); }
    // The release of the view is counting down (the page has been left).
    bool releasePending() const { return m_releaseTimer && m_releaseTimer->isActive(); }
    int releaseRemainingMs() const { return m_releaseTimer ? m_releaseTimer->remainingTime() : -1; }

private:
    // A page cannot flood the desktop: its hand-offs to the browser and its "pay_status"
    // reloads only a few times in a while.
    struct Rate {
        int limit;
        std::chrono::milliseconds window;
        std::deque<std::chrono::steady_clock::time_point> recent;
        bool allow();
    };

    // Starts the view's helper program and makes the view in host; when it cannot, the
    // page says so in plain text and the reason goes to the debug log.
    bool createView(QWidget* host);
    // Where no window of another program can be held (Wayland without XWayland): the pay
    // address in the browser, and on the page a text that says so with a button that
    // opens it again.
    void showInBrowser(QWidget* host);
    void viewGone(const QString& reason);         // the helper did not start or ended
    void showUnavailable(const QString& reason);  // "支付页面无法加载", the reason to the log

    CLoginDlg& m_dlg;
    std::string m_pageUrl;
    QPointer<PayView> m_view;  // a child of @ID_ui_payPage
    int m_loads = 0;           // calls of load
    QUrl m_address;            // the pay URL and session id of the last load
    bool m_shown = false;      // page 4 is the page in force
    QString m_program;         // empty: PayProcessView::defaultProgram()
    QPointer<QLabel> m_unavailable;  // the text shown when the helper cannot show the page
    QPointer<QWidget> m_inBrowser;   // the text and button shown when the page is in the browser
    QUrl m_browserAddress;           // the pay address last opened in the browser by itself
    QPointer<QTimer> m_releaseTimer;  // single shot, started when page 4 is left
    int m_releaseDelayMs = 60000;
    QByteArray m_background;  // the background picture as downloaded, until shown
    Rate m_handOffs{3, std::chrono::seconds(10), {}};
    Rate m_statusReloads{2, std::chrono::seconds(10), {}};
};

}  // namespace norvela
