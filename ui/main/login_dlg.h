// The program's one main window: the sign-in overlay, the six pages, the account
// area, the private messages from workers and the window timers. Handlers live in one
// file per feature (login_dlg_<feature>.cpp); element look-up is in login_dlg.cpp. The
// line page, the program page, the pay page and the notices and adverts keep their state
// in objects of their own (LinePage, ProgramPage, PayPage, NoticeBoard), which the window
// owns and its handlers forward to.
#pragma once

#include "app/message_bus.h"
#include "engine/app_catalogue.h"
#include "engine/engine_window.h"
#include "engine/line_catalogue.h"
#include "engine/line_loading.h"
#include "ui/kit/item_model.h"
#include "service/request_worker.h"
#include "ui/kit/element_table.h"
#include "ui/kit/event_binder.h"
#include "ui/kit/layout_loader.h"
#include "ui/kit/window_timers.h"
#include "ui/main/line_page.h"
#include "ui/main/notice_board.h"
#include "ui/main/pay_page.h"
#include "ui/main/program_page.h"
#include "ui/main/login_dlg_services.h"
#include "ui/main/pay_view.h"

#include <QImage>
#include <QLabel>
#include <QModelIndex>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QEvent;
class QWidget;

namespace norvela {

class CTrayEx;
namespace ui {
class ItemModel;
class TemplateDelegate;
}

struct AccountCheckOutcome;  // ui/main/signin_flow.h

// Posted by a job that ran off the window's thread: wParam is a heap
// std::function<void(CLoginDlg&)> that finishes the job on the window's thread.
inline constexpr unsigned kMsgBackgroundDone = 2150;

class CLoginDlg : public QObject, public EngineWindow {
    Q_OBJECT
public:
    using MessageHandlerFn = std::intptr_t (CLoginDlg::*)(std::uintptr_t wParam, std::intptr_t lParam);
    using ElementHandlerFn = bool (CLoginDlg::*)(QWidget* sender, QEvent* event);

    explicit CLoginDlg(LoginDlgServices services = {});
    ~CLoginDlg() override;

    // The window object of the running program (set by the entry function, cleared
    // when the window is closed for good), for code outside the window class.
    static CLoginDlg* mainObject();
    static void setMainObject(CLoginDlg* dlg);

    // Initialisation in its fixed order; false when the main layout did not load
    // (then nothing is shown and the program has no main window).
    bool initialise();

    // --- Operations used across features (window thread only) ---
    void showPage(int n);
    void showSignInOverlay();
    void setSignedInView(bool beforeLoginVisible, bool afterLoginVisible);
    void quitApplication();
    int showTipMessage(const QString& text);
    int showTipChoice(const QString& text, const QString& confirmLabel, const QString& cancelLabel);

    // --- Window, elements, timers ---
    QWidget* window() const { return m_window.data(); }
    // Hands the window to the program, which destroys it last; this object then
    // becomes the window's child and goes with it.
    std::unique_ptr<QWidget> takeWindow();
    bool windowAlive() const { return m_window && !m_destroyed; }
    // The pages other than the home page (programs, lines, pay, options, messages) are made
    // when first shown or when one of their elements is first looked up; until then their
    // handlers keep only the state the page reads when it is made.
    static const QStringList& pagesMadeOnDemand();
    bool pageMade(const QString& page) const { return !m_pages.isHeldBack(page); }
    QWidget* element(const QString& id) const { return m_elements.find(id); }
    template <class T>
    T* elementAs(const QString& id) const { return m_elements.as<T>(id); }
    const ui::ElementTable& elements() const { return m_elements; }
    ui::WindowTimers& timers() { return m_timers; }
    CTrayEx& tray() { return *m_tray; }
    const LoginDlgServices& services() const { return m_services; }

    // The private messages: the message bus hands every number to this.
    std::intptr_t dispatchMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
    bool handlesMessage(unsigned message) const { return m_messageTable.count(message) != 0; }

    // The line page's question before leaving it with uncommitted edits. Replaceable
    // so the page buttons can be driven without a line catalogue.
    void setDiscardCheck(std::function<bool()> check) { m_discardCheck = std::move(check); }

    // The start-up loader thread ran to its end (or stopped at a forced update).
    bool loaderFinished() const { return m_loaderDone.load(); }
    void waitForLoader();

    // The features' own objects.
    LinePage& linePage() { return *m_lines; }
    ProgramPage& programPage() { return *m_programs; }
    PayPage& payPage() { return *m_pay; }
    NoticeBoard& noticeBoard() { return *m_notices; }

    // Runs `work` (network calls) on a background thread so the window never waits for
    // the service, then `done` with its result on the window's thread, if the window is
    // still there by then. `done` gets the window as its argument; neither part may keep
    // `this` beyond that.
    template <class Work, class Done>
    void runOffWindow(Work work, Done done)
    {
        runInBackground([work = std::move(work), done = std::move(done)]() mutable {
            auto result = work();
            postToWindow([done = std::move(done), result = std::move(result)](CLoginDlg& dlg) mutable {
                done(dlg, std::move(result));
            });
        });
    }
    // Hands `done` to the window, on its thread, if it is still there (the message bus
    // drops it otherwise). Any thread. The bus's own lock orders what the sender wrote
    // before what the window reads, in a way a thread sanitizer sees; Qt's event queue
    // does it under locks of Qt's own that the sanitizer cannot see.
    static void postToWindow(std::function<void(CLoginDlg&)> done);
    std::intptr_t OnBackgroundDone(std::uintptr_t wParam, std::intptr_t lParam);

signals:
    // The window has been destroyed (after OnWndDestroy); the program's loop ends.
    void windowDestroyed();
    // A reload of the line lists (refresh button or hourly time lines) has been applied.
    void lineListsReloaded();

public:
    // ===== Window core (login_dlg.cpp) =====
    // Reads what the start needs before any window exists: the program's folder, the
    // settings, the saved selection and the device's identity.
    void prepareState();
    void settleProgramDir();  // the program's folder, once
    bool createWindow();
    void bindMessages();
    void bindElements();
    void bindElement(const QString& id, ui::UiEvent event, ElementHandlerFn handler);
    void bindElement(QWidget* element, ui::UiEvent event, ElementHandlerFn handler);
    void makePage(const QString& page);  // its widgets, then its feature's setup
    void startLoaderThread();
    void runLoader();  // on the loader thread
    void runLoaderAfterVersionCheck();  // the loader's steps after the version check
    void closeMainWindow();
    void OnWnd_Timer(int id);
    bool OnKeyDown(int key);
    bool OnWndLButtonDown(QWidget* sender, QEvent* event);
    void OnWndDestroy();
    std::intptr_t OnInitSuccess(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnRunOnWindow(std::uintptr_t wParam, std::intptr_t lParam);
    void loadSavedRegionChoice();  // loader step 1 (loader thread)
    void saveRegionChoice();
    bool OnBtn_PopupMenu(QWidget* sender, QEvent* event);
    bool OnBtn_login(QWidget* sender, QEvent* event);
    bool OnBtnCloseLoginWindow(QWidget* sender, QEvent* event);
    bool OnBtnCloseMainWindow(QWidget* sender, QEvent* event);
    bool OnBtn_Small(QWidget* sender, QEvent* event);
    bool OnLButtonDown(QWidget* sender, QEvent* event);
    bool OnLButtonUp(QWidget* sender, QEvent* event);
    bool OnMouseHover(QWidget* sender, QEvent* event);
    bool ShowUserinfoTip(QWidget* sender, QEvent* event);
    bool ShowShopTip(QWidget* sender, QEvent* event);
    bool ShowHomepageTip(QWidget* sender, QEvent* event);
    bool ShowExitloginTip(QWidget* sender, QEvent* event);
    bool CloseUserinfoTip(QWidget* sender, QEvent* event);
    bool CloseShopTip(QWidget* sender, QEvent* event);
    bool CloseHomepageTip(QWidget* sender, QEvent* event);
    bool CloseExitloginTip(QWidget* sender, QEvent* event);

    // ===== Pages (login_dlg_pages.cpp) =====
    bool OnCommonLButtonUp(QWidget* sender, QEvent* event);
    bool OnBtn_ProcSelShow(QWidget* sender, QEvent* event);
    bool OnBtnClickCommon(QWidget* sender, QEvent* event);
    bool OnBtn_ProcSelHide(QWidget* sender, QEvent* event);
    bool OnBtnClkIPForever(QWidget* sender, QEvent* event);
    bool OnHLPLineFEHover(QWidget* sender, QEvent* event);
    bool OnHLPLineFELeave(QWidget* sender, QEvent* event);
    bool OnHLPLineLLHover(QWidget* sender, QEvent* event);
    bool OnHLPLineLLLeave(QWidget* sender, QEvent* event);
    void checkPageButton(const QString& id);

    // ===== Sign-in and registration (login_dlg_signin.cpp) =====
    void setupSignInElements();
    bool OnBtn_movelogin(QWidget* sender, QEvent* event);
    bool OnBtn_movereg(QWidget* sender, QEvent* event);
    bool OnBtnLoginClick(QWidget* sender, QEvent* event);
    bool OnBtnRegisterClick(QWidget* sender, QEvent* event);
    bool OnBtnFogetCode(QWidget* sender, QEvent* event);
    bool OnChangeCodeBtnClick(QWidget* sender, QEvent* event);
    bool OnBtnSendMsg(QWidget* sender, QEvent* event);
    bool OnBtnRegisterAndLogin(QWidget* sender, QEvent* event);
    std::intptr_t OnChkAccountEnable(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnChkAccountUnable(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnRegisterSucceed(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnSendMsg_Success(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnLoginSucceed(std::uintptr_t wParam, std::intptr_t lParam);
    void onRegErrorTimer();  // timer 533
    void refreshPictureCode();
    void showPictureCode(const std::optional<std::vector<std::uint8_t>>& bytes);
    void onSmsCodeReply(const QString& phone, const std::string& reply);
    void onAccountCheckResult(const AccountCheckOutcome& outcome);
    void startAccountCheck();
    void processSignInReply(const std::string& reply, const std::u16string& account, const std::u16string& password);
    // progress: a note that work is under way, not an error (no error look).
    void showLoginMessage(const QString& text, bool progress = false);
    // Closes the drop-down menu when it is open (the menu entries that open a page).
    void closeDropDownMenu();
    // Stacks the menu's shown entries, fits the panel to them and puts each hover tip
    // beside its entry.
    void layoutMenu();
    void showRegMessage(const QString& text);
    std::intptr_t OnSignInNoReply(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnRegisterNoReply(std::uintptr_t wParam, std::intptr_t lParam);

    // ===== Connection (login_dlg_connection.cpp) =====
    void setupConnectionElements();
    bool OnBtnIPClick(QWidget* sender, QEvent* event);
    bool OnBtnUnConectClick(QWidget* sender, QEvent* event);
    bool OnRadSelect(QWidget* sender, QEvent* event);
    void OnListSelectChange_Line(const QModelIndex& current);
    void connectStep();  // on 2037: work the server out, start the connect thread
    void showConnectedAddress(bool connected);  // the big label: masked server or "未连接"
    std::intptr_t OnDisconnected(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnConnect_Success(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnConnect_Failed(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnConnect_Ing(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnConnect_Back(std::uintptr_t wParam, std::intptr_t lParam);

    // ===== Account, pay and web pages (login_dlg_account.cpp) =====
    void setupAccountElements();
    void setupOptionPage();  // page 5's widgets, when made
    bool OnBtn_Recharge(QWidget* sender, QEvent* event);
    bool OnBtn_UserCenter(QWidget* sender, QEvent* event);
    bool OnBtn_MealPay(QWidget* sender, QEvent* event);
    bool OnBtnVistHomepage(QWidget* sender, QEvent* event);
    bool OnBtnSystemsetBack(QWidget* sender, QEvent* event);
    bool OnBtn_AmendBind(QWidget* sender, QEvent* event);
    bool OnBtnJumpMainWeb(QWidget* sender, QEvent* event);
    bool OnBtn_RegAgreement(QWidget* sender, QEvent* event);
    bool OnBtnChkOption(QWidget* sender, QEvent* event);
    void openHelpPage();
    // Gives freed memory and the font files' pages back once the window has settled after
    // a burst of work (start-up, sign-in): by then the new view is drawn and its glyphs are
    // in Qt's cache. Calls close together make one release.
    void scheduleMemoryRelease();
    std::intptr_t OnJsback_Jump(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnGetUserInfo(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnHeartbeat(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnJumpUrl_Success(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnTreadNormal_Back(std::uintptr_t wParam, std::intptr_t lParam);
    void openWebPage(const std::u16string& action);
    bool openInBrowser(const QString& address);
    bool openInBrowser(const std::string& ansiAddress);
    // Only web addresses (http or https with a host) are handed to the browser.
    static bool isWebAddress(const QUrl& url);
    void startHeartbeat();
    void stopHeartbeat();

    // ===== Regions and lines (login_dlg_lines.cpp; the page's state: LinePage) =====
    void OnListSelProvince(const QModelIndex& index);
    void OnListSelCity(const QModelIndex& index);
    void OnListSelLine(const QModelIndex& index);
    bool OnBtnPageClick(QWidget* sender, QEvent* event);
    bool OnRadLineTypeCheck(QWidget* sender, QEvent* event);
    std::intptr_t OnEngineStartFailed(std::uintptr_t wParam, std::intptr_t lParam);

    // ===== Programs and the proxied-process table (login_dlg_processes.cpp; their state:
    // ProgramPage) =====
    void OnListViewSelect(const QModelIndex& index);
    bool OnBtnChkChangeMode(QWidget* sender, QEvent* event);
    void OnEdtChangeAppSearch(const QString& text);
    bool OnBtnAppSearch(QWidget* sender, QEvent* event);
    bool OnBtnAddSubSel(QWidget* sender, QEvent* event);
    void OnBtn_BtnLV_ItemDelete(const QModelIndex& index);
    bool OnProcListRButtonUp(QWidget* sender, QEvent* event);
    void OnWndMenuSelect(int itemId);
    std::intptr_t OnDriverMessage(std::uintptr_t wParam, std::intptr_t lParam);
    void onProcessQueryTimer();  // timer 1102

    // ===== Notices, messages, adverts (their state: NoticeBoard), update prompt
    // (login_dlg_notices.cpp) =====
    std::intptr_t OnFindNewVersion(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnGetStreamInfo(std::uintptr_t wParam, std::intptr_t lParam);
    bool OnADSLButtonUp(QWidget* sender, QEvent* event);
    void OnLVMsgExpand(const QModelIndex& index);
    bool OnBtnKefuList(QWidget* sender, QEvent* event);
    bool OnKefuListLeave(QWidget* sender, QEvent* event);
    void OnListKefuSelect(const QModelIndex& index);
    bool checkForNewVersion();    // loader step 3; true: forced update (loader thread)
    void fetchPictureStream();    // loader step 4 (loader thread)
    bool checkVersion();
    void loadPayBackground();
    bool startUpdater();

    // ===== The engine's reactions (login_dlg_processes.cpp) =====
    void showSystemMessage(std::string_view text, std::string_view caption) override;
    void showTipMessage(std::string_view text) override;
    void showRechargePrompt() override;
    void onEngineReady() override;
    void onProcessAdded(const ProcessEntry& entry, bool child) override;
    void onProcessChanged(const ProcessEntry& entry) override;
    void onProcessGone(const ProcessEntry& entry) override;
    void onUsageCount(int used, int local) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

public:
    // --- Members, in the window's declaration order ---
    std::unique_ptr<CTrayEx> m_tray;
    std::string m_programDir;
    bool m_menuClosed = true;
    int m_smsCountdown = 60;
    QPixmap m_pictureCode;
    bool m_dragging = false;
    int m_dragStartX = 0;
    int m_dragStartY = 0;
    bool m_signedIn = false;

    // Models of the lists (one per list element) and their delegates.

    // Sign-in, account and notices features.
    bool m_smsCounting = false;
    QPointer<QTimer> m_smsTimer;        // SMS countdown, 1000 ms
    QPointer<QTimer> m_heartbeatTimer;  // 10000 ms while signed in
    QPointer<QTimer> m_memoryReleaseTimer;  // single shot, see scheduleMemoryRelease
    // A page cannot flood the desktop: one "跳转地址失败" box at a time.
    bool m_addressBoxOpen = false;
    // Set by the connection feature: runs when the account check found the account usable.
    std::function<void()> m_onAccountUsable;

private:
    LoginDlgServices m_services;
    QPointer<QWidget> m_window;
    bool m_destroyed = false;
    ui::ElementTable m_elements;
    ui::HeldBackParts m_pages;  // the pages not made yet
    ui::EventBinder m_binder;
    ui::WindowTimers m_timers;
    std::map<unsigned, MessageHandlerFn> m_messageTable;
    std::function<bool()> m_discardCheck;
    std::thread m_loader;
    std::atomic<bool> m_loaderDone{false};
    std::atomic<bool> m_loaderStop{false};  // the window goes away: the loader's transfers end
    std::uint32_t m_loaderStartTick = 0;
    std::unique_ptr<LinePage> m_lines;
    std::unique_ptr<ProgramPage> m_programs;
    std::unique_ptr<PayPage> m_pay;
    std::unique_ptr<NoticeBoard> m_notices;
    std::unique_ptr<QWidget> m_ownedWindow;  // last: views go before their models
};

}  // namespace norvela
