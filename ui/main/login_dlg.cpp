// The main window's core: initialisation, window creation, element and message
// binding, the start-up loader, timers, keyboard, dragging, menu, hover tips and
// closing. Feature handlers are in the other login_dlg_*.cpp files.
#include "ui/main/login_dlg.h"

#include "app/client_state.h"
#include "app/message_bus.h"
#include "app/startup_phase.h"
#include "platform/memory.h"
#include "platform/thread_priority.h"
#include "platform/platform.h"
#include "service/http_transport.h"
#include "ui/dialogs/guide_dialog.h"
#include "ui/dialogs/tip.h"
#include "ui/dialogs/tray_icon.h"
#include "ui/kit/item_model.h"
#include "ui/kit/layout_loader.h"
#include "ui/main/ansi_qstring.h"
#include "ui/main/window_messages.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QThread>

#include <chrono>
#include <future>

namespace norvela {

namespace {

CLoginDlg* g_mainObject = nullptr;

const char* const kVersion = "2.0.6";

}  // namespace

CLoginDlg* CLoginDlg::mainObject()
{
    return g_mainObject;
}

void CLoginDlg::setMainObject(CLoginDlg* dlg)
{
    g_mainObject = dlg;
}

CLoginDlg::CLoginDlg(LoginDlgServices services)
    : m_tray(std::make_unique<CTrayEx>()),
      m_services(std::move(services)),
      m_timers([this](int id) { OnWnd_Timer(id); })
{
    m_lines = std::make_unique<LinePage>(*this);
    m_programs = std::make_unique<ProgramPage>(*this);
    m_pay = std::make_unique<PayPage>(*this);
    m_notices = std::make_unique<NoticeBoard>(*this);
}

CLoginDlg::~CLoginDlg()
{
    // Removing the handler releases a loader waiting in its sent message; the stop flag
    // ends its transfers within about a second, so it is joined, never left running on
    // a freed window.
    m_loaderStop = true;
    if (m_messageTable.size()) MessageBus::instance().clearHandler();
    m_timers.stopAll();
    if (m_loader.joinable()) m_loader.join();
    m_tray->detach();
    if (g_mainObject == this) g_mainObject = nullptr;
}

// ---------------------------------------------------------------------------------
// Initialisation and window creation

bool CLoginDlg::initialise()
{
    auto run = [](const std::function<void()>& f) {
        if (f) f();
    };
    run(m_services.createUsageLock);
    run(m_services.stopLeftoverEngine ? m_services.stopLeftoverEngine : m_services.stopEngine);
    run(m_services.startEngineThreads);
    auto& st = ClientState::instance();
    {
        const auto guard = st.lockIdentity();  // the engine channel's threads may be signing requests
        st.authName = "pmrwdx";
        st.oem = "tovasker";
    }
    prepareState();
    // The loader's requests need only what prepareState read: they go out while the layout
    // loads. Their answers reach the window through its messages, which are taken only once
    // the window is complete (the loop first turns after it is made), in the loader's
    // order. A first run waits for the guide as it always did, so nothing signs in behind it.
    bindMessages();
    const bool firstRun = st.firstTime == 0;
    if (!firstRun) startLoaderThread();
    if (!createWindow()) {
        // No window takes the loader's answers: it stops, and nothing is handled.
        m_loaderStop = true;
        MessageBus::instance().clearHandler();
        return false;
    }
    if (firstRun) {
        st.firstTime = 1;
        DlgGuid guide;
        guide.showModal(m_window.data());
    }
    showSignInOverlay();
    startLoaderThread();  // a first run's; otherwise already running
    m_timers.start(wm::kTimerTimeLines, 3600000);
    return true;
}

void CLoginDlg::prepareState()
{
    if (m_services.prohibitIpsec) m_services.prohibitIpsec();
    auto& st = ClientState::instance();
    settleProgramDir();
    if (m_services.readSettings) m_services.readSettings();
    if (m_services.readSelectionFile) m_services.readSelectionFile();
    if (m_services.computeDeviceId) {
        const std::string id = m_services.computeDeviceId();
        const auto guard = st.lockIdentity();
        st.deviceId = id;
        st.unionId = id;
    }
}

void CLoginDlg::settleProgramDir()
{
    if (!m_programDir.empty()) return;
    auto& st = ClientState::instance();
    m_programDir = st.programDir.empty() ? platform::programDir() : st.programDir;
    st.programDir = m_programDir;
}

bool CLoginDlg::createWindow()
{
    auto& st = ClientState::instance();
    settleProgramDir();  // set already when initialise made the window
    ui::loadResourceBundle();
    constexpr Qt::WindowFlags kWindowFlags = Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint;
    m_ownedWindow =
        ui::loadLayout(QStringLiteral("tovasker_main.xml"), nullptr, kWindowFlags, pagesMadeOnDemand(), &m_pages);
    m_window = m_ownedWindow.get();
    if (!m_window) return false;
    // A second copy looks for this mark to find the running window.
    m_window->setProperty("tovasker_jsq_vpn", 1);

    m_window->setAcceptDrops(true);

    if (m_messageTable.empty()) bindMessages();  // initialise binds them before the loader starts
    m_elements.build(m_window.data());
    for (const QString& page : m_pages.containers())
        m_elements.holdBack(page, m_pages.elementsOf(page), [this](const QString& p) { makePage(p); });
    bindElements();
    markStartupPhase("layout-loaded");
    m_window->installEventFilter(this);
    m_window->setWindowIcon(QIcon(ui::resourcePicture(QStringLiteral("app.png"))));

    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_EditName"))) e->setText(fromAnsi(st.userName));
    if (auto* e = elementAs<QLineEdit>(QStringLiteral("ID_EditCode"))) e->setText(fromAnsi(st.password));

    m_window->setFixedSize(m_window->size());
    m_window->setWindowTitle(QStringLiteral("Norvela"));
    m_window->show();
    markStartupPhase("window-shown");
    m_notices->measureAdvertSlot();  // laid out and styled now

    m_tray->setTooltip(QStringLiteral("Norvela"));
    m_tray->attach(m_window.data(), [this] { closeMainWindow(); });
    return true;
}

const QStringList& CLoginDlg::pagesMadeOnDemand()
{
    static const QStringList pages{QStringLiteral("ID_ui_procSel"), QStringLiteral("ID_ui_lineSelect"),
                                   QStringLiteral("@ID_ui_payPage"), QStringLiteral("@ID_ui_optionpage"),
                                   QStringLiteral("@ID_ui_msgpage")};
    return pages;
}

void CLoginDlg::makePage(const QString& page)
{
    QWidget* container = element(page);  // the page's own frame is always made
    if (!m_pages.build(container)) return;
    m_elements.add(container);
    if (page == QLatin1String("ID_ui_procSel")) m_programs->setupPage();
    else if (page == QLatin1String("ID_ui_lineSelect")) m_lines->setupPage();
    else if (page == QLatin1String("@ID_ui_optionpage")) setupOptionPage();
    else if (page == QLatin1String("@ID_ui_msgpage")) m_notices->setupPage();
    // The pay page's picture and view are put in when it is shown.
}

void CLoginDlg::bindMessages()
{
    m_messageTable = {
        {wm::kMsgDisconnected, &CLoginDlg::OnDisconnected},
        {wm::kMsgChkAccountEnable, &CLoginDlg::OnChkAccountEnable},
        {wm::kMsgChkAccountUnable, &CLoginDlg::OnChkAccountUnable},
        {wm::kMsgRegisterSucceed, &CLoginDlg::OnRegisterSucceed},
        {wm::kMsgSendMsgSuccess, &CLoginDlg::OnSendMsg_Success},
        {wm::kMsgDriverMessage, &CLoginDlg::OnDriverMessage},
        {wm::kMsgInitSuccess, &CLoginDlg::OnInitSuccess},
        {wm::kMsgJsbackJump, &CLoginDlg::OnJsback_Jump},
        {wm::kMsgGetUserInfo, &CLoginDlg::OnGetUserInfo},
        {wm::kMsgHeartbeat, &CLoginDlg::OnHeartbeat},
        {wm::kMsgFindNewVersion, &CLoginDlg::OnFindNewVersion},
        {wm::kMsgGetStreamInfo, &CLoginDlg::OnGetStreamInfo},
        {wm::kMsgConnectSuccess, &CLoginDlg::OnConnect_Success},
        {wm::kMsgConnectFailed, &CLoginDlg::OnConnect_Failed},
        {wm::kMsgConnectIng, &CLoginDlg::OnConnect_Ing},
        {wm::kMsgLoginSucceed, &CLoginDlg::OnLoginSucceed},
        {wm::kMsgJumpUrlSuccess, &CLoginDlg::OnJumpUrl_Success},
        {wm::kMsgConnectBack, &CLoginDlg::OnConnect_Back},
        {wm::kMsgTreadNormalBack, &CLoginDlg::OnTreadNormal_Back},
        {wm::kMsgEngineStartFailed, &CLoginDlg::OnEngineStartFailed},
        {wm::kMsgRunOnWindow, &CLoginDlg::OnRunOnWindow},
        {kMsgBackgroundDone, &CLoginDlg::OnBackgroundDone},
    };
    MessageBus::instance().setHandler(
        [this](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
            return dispatchMessage(message, wParam, lParam);
        });
}

void CLoginDlg::postToWindow(std::function<void(CLoginDlg&)> done)
{
    MessageBus::instance().post(kMsgBackgroundDone, std::make_unique<std::function<void(CLoginDlg&)>>(std::move(done)));
}

std::intptr_t CLoginDlg::OnBackgroundDone(std::uintptr_t wParam, std::intptr_t)
{
    const auto finish = MessageBus::take<std::function<void(CLoginDlg&)>>(wParam);
    if (finish && *finish) (*finish)(*this);
    return 0;
}

std::intptr_t CLoginDlg::dispatchMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam)
{
    auto it = m_messageTable.find(message);
    if (it == m_messageTable.end()) return 0;
    return (this->*(it->second))(wParam, lParam);
}

void CLoginDlg::bindElement(const QString& id, ui::UiEvent event, ElementHandlerFn handler)
{
    m_binder.bind(element(id), event, [this, handler](QWidget* s, QEvent* e) { return (this->*handler)(s, e); });
}

void CLoginDlg::bindElement(QWidget* element, ui::UiEvent event, ElementHandlerFn handler)
{
    m_binder.bind(element, event, [this, handler](QWidget* s, QEvent* e) { return (this->*handler)(s, e); });
}

void CLoginDlg::bindElements()
{
    using E = ui::UiEvent;
    auto hide = [this](std::initializer_list<const char*> ids) {
        for (const char* id : ids) m_elements.setVisible(QString::fromLatin1(id), false);
    };
    auto bind = [this](const char* id, E e, ElementHandlerFn h) { bindElement(QString::fromLatin1(id), e, h); };

    // Frame and overlays.
    hide({"ID_Ele_BeforLogin", "ID_LoginFull", "ID_Ele_Menu_Content"});
    m_elements.setVisible(QStringLiteral("ID_Ele_AfterLogin"), true);
    bind("ID_LoginFull", E::LButtonDown, &CLoginDlg::OnLButtonDown);
    bind("ID_LoginFull", E::LButtonUp, &CLoginDlg::OnLButtonUp);
    bind("ID_LoginFull", E::MouseMove, &CLoginDlg::OnMouseHover);
    // The title area drags the window too, as users expect of a frameless window.
    bind("ID_titleBar", E::LButtonDown, &CLoginDlg::OnLButtonDown);
    bind("ID_titleBar", E::LButtonUp, &CLoginDlg::OnLButtonUp);
    bind("ID_titleBar", E::MouseMove, &CLoginDlg::OnMouseHover);
    for (const char* id : {"ID_loginbtn1", "ID_loginbtn2"}) {
        bind(id, E::Click, &CLoginDlg::OnBtn_login);
        if (QWidget* w = element(QString::fromLatin1(id))) w->setEnabled(true);
    }
    bind("ID_BtnCloseMainWindow", E::Click, &CLoginDlg::OnBtnCloseLoginWindow);
    bind("ID_BtnLogined_Close", E::Click, &CLoginDlg::OnBtnCloseMainWindow);
    bind("ID_BtnSmall", E::Click, &CLoginDlg::OnBtn_Small);
    bind("ID_Btn_PopupMenu", E::Click, &CLoginDlg::OnBtn_PopupMenu);
    if (auto* v = elementAs<QLabel>(QStringLiteral("ID_sht_versiontext")))
        v->setText(QStringLiteral("版本V") + QString::fromLatin1(kVersion));

    // Menu entries with their hover tips; the twins only show, clicks go to the entry.
    struct Hover {
        const char* entry;
        ElementHandlerFn show;
        ElementHandlerFn close;
        const char* twin;
        const char* tip;
    };
    const Hover hovers[] = {
        {"ID_UserInfo", &CLoginDlg::ShowUserinfoTip, &CLoginDlg::CloseUserinfoTip, "ID_UserInfo2", "ID_userinfotip"},
        {"ID_Shop", &CLoginDlg::ShowShopTip, &CLoginDlg::CloseShopTip, "ID_Shop2", "ID_shoptip"},
        {"ID_mainPage", &CLoginDlg::ShowHomepageTip, &CLoginDlg::CloseHomepageTip, "ID_mainPage2", "ID_mainpagetip"},
        {"ID_ExitLogin", &CLoginDlg::ShowExitloginTip, &CLoginDlg::CloseExitloginTip, "ID_ExitLogin2",
         "ID_exitlogintip"},
    };
    for (const auto& h : hovers) {
        bind(h.entry, E::MouseStay, h.show);
        bind(h.entry, E::MouseLeave, h.close);
        if (QWidget* twin = element(QString::fromLatin1(h.twin))) twin->setAttribute(Qt::WA_TransparentForMouseEvents);
        hide({h.twin, h.tip});
    }

    // Pages and page buttons.
    hide({"ID_ui_procSel", "ID_ui_lineSelect", "@ID_ui_payPage", "@ID_ui_optionpage", "@ID_ui_msgpage",
          "@ID_ui_msgreddot", "ID_ui_new_process", "ID_ui_tipFOREVERIP", "ID_ui_tipLL"});
    for (const char* id : {"ID_Btn_ProcSel", "@ID_appSetPage", "@ID_btn_payweb", "@ID_btn_optionpage",
                           "@ID_btn_msgpage"}) {
        bind(id, E::LButtonUp, &CLoginDlg::OnCommonLButtonUp);
        bind(id, E::Click, &CLoginDlg::OnBtn_ProcSelShow);
    }
    for (const char* id : {"@ID_btn_areaSetPage", "@ID_btn_mainweb", "@ID_btn_helpweb"})
        bind(id, E::Click, &CLoginDlg::OnBtn_ProcSelShow);
    if (auto* home = elementAs<QAbstractButton>(QStringLiteral("ID_Btn_ProcSel"))) home->setChecked(true);
    bind("ID_btn_foreverIP", E::Click, &CLoginDlg::OnBtnClkIPForever);
    bind("ID_btn_IPLL", E::Click, &CLoginDlg::OnBtnClkIPForever);
    bind("ID_btn_hlpForever", E::MouseStay, &CLoginDlg::OnHLPLineFEHover);
    bind("ID_btn_hlpForever", E::MouseLeave, &CLoginDlg::OnHLPLineFELeave);
    bind("ID_btn_hlpIPLL", E::MouseStay, &CLoginDlg::OnHLPLineLLHover);
    bind("ID_btn_hlpIPLL", E::MouseLeave, &CLoginDlg::OnHLPLineLLLeave);

    setupSignInElements();
    setupConnectionElements();
    setupAccountElements();
    m_lines->setup(m_programDir);
    m_programs->setup();
    m_notices->setup();
}

// ---------------------------------------------------------------------------------
// Operations used across features

void CLoginDlg::showSignInOverlay()
{
    for (const char* id : {"ID_LoginFull", "ID_Ele_BeforLogin"}) {
        if (QWidget* w = element(QString::fromLatin1(id))) {
            w->show();
            w->raise();
        }
    }
    if (QWidget* after = element(QStringLiteral("ID_Ele_AfterLogin"))) after->update();
}

void CLoginDlg::setSignedInView(bool beforeLoginVisible, bool afterLoginVisible)
{
    m_elements.setVisible(QStringLiteral("ID_Ele_BeforLogin"), beforeLoginVisible);
    m_elements.setVisible(QStringLiteral("ID_Ele_AfterLogin"), afterLoginVisible);
    if (!beforeLoginVisible) m_elements.setVisible(QStringLiteral("ID_LoginFull"), false);
    if (QWidget* main = element(QStringLiteral("ID_Ele_Main"))) main->update();
}

void CLoginDlg::quitApplication()
{
    saveRegionChoice();  // on disk before the engine stop, which may take its time
    if (m_services.stopEngine) m_services.stopEngine();
    auto& st = ClientState::instance();
    // The sign-out goes out on a thread of its own (the exit sequence waits for it a
    // bounded time); the window closes at once whatever the service does.
    if (m_services.signOut) {
        auto signOut = m_services.signOut;
        runInBackground([signOut, account = st.accountName, session = st.sessionIdCopy()] { signOut(account, session); });
    }
    setMainObject(nullptr);
    closeMainWindow();
}

int CLoginDlg::showTipMessage(const QString& text)
{
    return showTipChoice(text, QStringLiteral("确定"), QStringLiteral("取消"));
}

int CLoginDlg::showTipChoice(const QString& text, const QString& confirmLabel, const QString& cancelLabel)
{
    CTip& tip = CTip::instance();
    tip.setPlacement(0, 0, 10, 10, 0);
    tip.setMessage(text, 0);
    tip.setConfirmLabel(confirmLabel);
    tip.setCancelLabel(cancelLabel);
    tip.setChargeButton(0);
    tip.showModal(m_window.data());
    return tip.lastResult();
}

std::unique_ptr<QWidget> CLoginDlg::takeWindow()
{
    if (m_ownedWindow) setParent(m_ownedWindow.get());
    return std::move(m_ownedWindow);
}

void CLoginDlg::closeMainWindow()
{
    if (!m_window || m_destroyed) return;
    m_window->hide();
    OnWndDestroy();
}

void CLoginDlg::waitForLoader()
{
    while (!m_loaderDone.load()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    if (m_loader.joinable()) m_loader.join();
    QCoreApplication::processEvents();
}

// ---------------------------------------------------------------------------------
// Start-up loader

void CLoginDlg::startLoaderThread()
{
    if (m_loader.joinable()) return;
    m_loaderDone = false;
    m_loaderStop = false;
    m_loaderStartTick = platform::tickCount();
    m_loader = std::thread([this] { runLoader(); });
}

void CLoginDlg::runLoader()
{
    // A window going away stops the loader: its transfers end, the steps left are skipped.
    markStartupPhase("loader-start");
    // The loader runs beside the making of the window: the window's thread has the first
    // claim on the cores, the loader's readers take what is left.
    platform::lowerCurrentThreadPriority();
    const ScopedTransferStop transfersEnd(m_loaderStop);
    auto step = [this](const std::function<void()>& f) {
        if (!m_loaderStop && f) f();
    };
    step([this] { loadSavedRegionChoice(); });
    step(m_services.resolveBaseUrl);
    if (m_loaderStop || checkForNewVersion()) {
        // A forced update: the sign-in button stays disabled until the prompt ends the program.
        m_loaderDone = true;
        return;
    }
    runLoaderAfterVersionCheck();
}

void CLoginDlg::runLoaderAfterVersionCheck()
{
    // Also the whole body of a thread of its own, when a forced update found no updater.
    const ScopedTransferStop transfersEnd(m_loaderStop);
    auto step = [this](const std::function<void()>& f) {
        if (!m_loaderStop && f) f();
    };
    // The requests of the later steps go out now, beside the earlier steps: each step still
    // takes its answer, and changes the window, in the steps' order, so only the waiting
    // overlaps. An answer a stopped loader never takes ends with its transfers.
    auto inBackground = [this](auto work) {
        return std::async(std::launch::async, [this, work = std::move(work)] {
            platform::lowerCurrentThreadPriority();
            const ScopedTransferStop ends(m_loaderStop);
            return work();
        });
    };
    auto catalogueReply = inBackground([this] { return m_programs->fetchCatalogueReply(); });
    auto lineReplies = inBackground([this] { return m_lines->fetchReplies(&m_loaderStop); });
    auto adverts = inBackground([this] {
        m_notices->fetchAdverts();  // decoded pictures only; the window takes them at the end
        return true;
    });
    step([this] { m_notices->fetchStartupConfig(); });
    markStartupPhase("loader-config");
    step([this] { fetchPictureStream(); });
    step([&] {
        adverts.get();
        m_notices->fitLoadedAdverts();
    });
    // The window takes the catalogue, the line lists and message 2068 in one visit, in that
    // order. In separate visits its first paint (tens of milliseconds) could come in between
    // and hold message 2068 back; in one, the first paint already shows the finished window.
    // A stopped loader's readers end with their transfers, and nothing is applied.
    AppCatalogueReply catalogue = catalogueReply.get();
    std::map<int, LineListReply> lines = lineReplies.get();
    const std::uint32_t elapsed = platform::tickCount() - m_loaderStartTick;
    markStartupPhase("loader-done");
    platform::debugOutput("------- time   " + std::to_string(elapsed) + "\n");
    // Marked done only once the window has taken the message: a window that waits for the
    // loader keeps its events running until then, and joining earlier would leave this
    // thread blocked in the send for ever.
    if (m_loaderStop) {
        MessageBus::instance().send(wm::kMsgInitSuccess, 0, 0);
    } else {
        const std::function<void()> onWindow = [this, &catalogue, &lines] {
            m_programs->applyCatalogue(std::move(catalogue));
            m_lines->applyReplies(lines, false);
            MessageBus::instance().send(wm::kMsgInitSuccess, 0, 0);  // handled here and now
        };
        // The task stays this thread's: the window runs it while this thread waits.
        MessageBus::instance().sendCall(wm::kMsgRunOnWindow, onWindow);
    }
    m_loaderDone = true;
}

std::intptr_t CLoginDlg::OnInitSuccess(std::uintptr_t, std::intptr_t)
{
    showSignInOverlay();
    if (auto* login = elementAs<QAbstractButton>(QStringLiteral("ID_Btn_LoginClick"))) {
        login->setEnabled(true);
        // Only a stored account signs in by itself: an empty panel would only earn the
        // service's "请输入账号" for a sign-in nobody asked for.
        auto* name = elementAs<QLineEdit>(QStringLiteral("ID_EditName"));
        auto* password = elementAs<QLineEdit>(QStringLiteral("ID_EditCode"));
        if (name && password && !name->text().isEmpty() && !password->text().isEmpty()) login->click();
    }
    m_notices->downloadQrPicture();
    m_pay->load();
    m_notices->startAdvertRotator();
    // The loader's readers (line lists, catalogue, pictures) ran on threads of their own
    // and their memory is free again: it goes back once the window has settled.
    scheduleMemoryRelease();
    markStartupPhase("ready");
    return 0;
}

void CLoginDlg::scheduleMemoryRelease()
{
    // Two seconds: the view the burst led to (the signed-in account, the lists) has been
    // laid out and painted, so the blocks its making used for a moment are free as well.
    constexpr int kSettleMs = 2000;
    if (!m_memoryReleaseTimer) {
        m_memoryReleaseTimer = new QTimer(this);
        m_memoryReleaseTimer->setSingleShot(true);
        connect(m_memoryReleaseTimer, &QTimer::timeout, this, [] { platform::releaseFreedMemory(); });
    }
    m_memoryReleaseTimer->start(kSettleMs);
}

// ---------------------------------------------------------------------------------
// Timers, keyboard, window events

void CLoginDlg::OnWnd_Timer(int id)
{
    switch (id) {
    case wm::kTimerProcessQuery:
        onProcessQueryTimer();
        break;
    case wm::kTimerAdvert:
        m_notices->onAdvertTimer();
        break;
    case wm::kTimerRestartProgress:
        m_lines->onRestartProgressTimer();
        break;
    case wm::kTimerTimeLines:
        m_lines->startReload(true);
        break;
    case wm::kTimerRegError:
        onRegErrorTimer();
        break;
    default:
        break;
    }
}

bool CLoginDlg::OnKeyDown(int key)
{
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (m_elements.isVisible(QStringLiteral("ID_Ele_BeforLogin")) &&
            m_elements.isVisible(QStringLiteral("ID_Btn_LoginClick"))) {
            if (auto* login = elementAs<QAbstractButton>(QStringLiteral("ID_Btn_LoginClick"))) login->click();
        }
        return false;
    }
    // Escape never closes the window.
    return key == Qt::Key_Escape;
}

bool CLoginDlg::OnWndLButtonDown(QWidget*, QEvent*)
{
    return false;
}

bool CLoginDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_window.data()) return false;
    switch (event->type()) {
    case QEvent::KeyPress:
        return OnKeyDown(static_cast<QKeyEvent*>(event)->key());
    case QEvent::Close:
        if (m_destroyed) return false;
        // The window manager's close goes the way of the close button; the program's
        // own close (session end, termination request) closes for good.
        if (event->spontaneous()) {
            event->ignore();
            OnBtnCloseMainWindow(nullptr, nullptr);
            return true;
        }
        OnWndDestroy();
        return false;
    case QEvent::MouseButtonPress:
        return OnWndLButtonDown(m_window.data(), event);
    default:
        return false;
    }
}

void CLoginDlg::OnWndDestroy()
{
    if (m_destroyed) return;
    m_destroyed = true;
    // The local file first: a stop that hangs on the engine or the service, or a kill
    // during it, must not cost the saved region choice.
    saveRegionChoice();
    if (m_services.stopEngine) m_services.stopEngine();
    if (m_services.stopUsageRecord) m_services.stopUsageRecord();
    if (m_services.deleteUsageLock) m_services.deleteUsageLock();
    m_timers.stopAll();
    m_tray->detach();
    MessageBus::instance().clearHandler();
    emit windowDestroyed();
}

// ---------------------------------------------------------------------------------
// Small handlers

void CLoginDlg::layoutMenu()
{
    QWidget* menu = element(QStringLiteral("ID_Ele_Menu_Content"));
    QWidget* list = element(QStringLiteral("ID_Layout_Menu"));
    if (!menu || !list) return;
    // The entries shown stack without gaps, the panel ends below the last one, and each
    // hover tip sits beside its entry.
    static const char* const kEntries[][3] = {{"ID_UserInfo", "ID_UserInfo2", "ID_userinfotip"},
                                              {"ID_Shop", "ID_Shop2", "ID_shoptip"},
                                              {"ID_mainPage", "ID_mainPage2", "ID_mainpagetip"},
                                              {"ID_ExitLogin", "ID_ExitLogin2", "ID_exitlogintip"}};
    constexpr int kPitch = 42;
    int rows = 0;
    int entryHeight = 40;
    for (const auto& e : kEntries) {
        QWidget* entry = element(QString::fromLatin1(e[0]));
        if (!entry || entry->isHidden()) continue;
        const int y = rows * kPitch;
        entryHeight = entry->height();
        entry->move(entry->x(), y);
        if (QWidget* hot = element(QString::fromLatin1(e[1]))) hot->move(hot->x(), y);
        if (QWidget* tip = element(QString::fromLatin1(e[2]))) {
            const QPoint at = list->mapTo(menu->parentWidget(), QPoint(0, y));
            tip->move(menu->x() - 8 - tip->width(), at.y() + (entryHeight - tip->height()) / 2);
        }
        ++rows;
    }
    list->resize(list->width(), rows > 0 ? (rows - 1) * kPitch + entryHeight : 0);
    menu->resize(menu->width(), list->y() * 2 + list->height());
}

bool CLoginDlg::OnBtn_PopupMenu(QWidget*, QEvent*)
{
    if (QWidget* menu = element(QStringLiteral("ID_Ele_Menu_Content"))) {
        if (m_menuClosed) layoutMenu();
        menu->setVisible(m_menuClosed);
        if (m_menuClosed) menu->raise();
    }
    m_menuClosed = !m_menuClosed;
    if (QWidget* after = element(QStringLiteral("ID_Ele_AfterLogin"))) after->update();
    return true;
}

bool CLoginDlg::OnBtn_login(QWidget*, QEvent*)
{
    showSignInOverlay();
    return true;
}

bool CLoginDlg::OnBtnCloseLoginWindow(QWidget*, QEvent*)
{
    m_elements.setVisible(QStringLiteral("ID_Ele_BeforLogin"), false);
    m_elements.setVisible(QStringLiteral("ID_LoginFull"), false);
    if (QWidget* after = element(QStringLiteral("ID_Ele_AfterLogin"))) after->update();
    return true;
}

bool CLoginDlg::OnBtnCloseMainWindow(QWidget*, QEvent*)
{
    if (!m_window || m_destroyed) return true;
    if (ClientState::instance().hideToTask) {
        // Without a tray there would be no way back to a hidden window.
        if (CTrayEx::available()) m_window->hide();
        else m_window->showMinimized();
        return true;
    }
    if (showTipChoice(QStringLiteral("是否确定退出程序？"), QStringLiteral("确定"), QStringLiteral("取消")) == 1) {
        saveRegionChoice();  // on disk before the engine stop, which may take its time
        if (m_services.stopEngine) m_services.stopEngine();
        setMainObject(nullptr);
        closeMainWindow();
    }
    return true;
}

bool CLoginDlg::OnBtn_Small(QWidget*, QEvent*)
{
    // Left unhandled on purpose; the layout's button minimises through the style.
    if (m_window) m_window->showMinimized();
    return false;
}

bool CLoginDlg::OnLButtonDown(QWidget*, QEvent* event)
{
    auto* me = static_cast<QMouseEvent*>(event);
    const QPoint p = me->position().toPoint();
    m_dragStartX = p.x();
    m_dragStartY = p.y();
    m_dragging = true;
    return true;
}

bool CLoginDlg::OnLButtonUp(QWidget*, QEvent*)
{
    m_dragging = false;
    return true;
}

bool CLoginDlg::OnMouseHover(QWidget*, QEvent* event)
{
    if (!m_dragging || !m_window) return false;
    auto* me = static_cast<QMouseEvent*>(event);
    const QPoint p = me->position().toPoint();
    m_window->move(m_window->pos() + QPoint(p.x() - m_dragStartX, p.y() - m_dragStartY));
    return true;
}

namespace {

void showPair(const ui::ElementTable& el, const char* tip, const char* twin, bool on)
{
    el.setVisible(QString::fromLatin1(tip), on);
    el.setVisible(QString::fromLatin1(twin), on);
    if (on) {
        if (QWidget* w = el.find(QString::fromLatin1(tip))) w->raise();
    }
}

}  // namespace

bool CLoginDlg::ShowUserinfoTip(QWidget*, QEvent*)
{
    showPair(m_elements, "ID_userinfotip", "ID_UserInfo2", true);
    return true;
}

bool CLoginDlg::ShowShopTip(QWidget*, QEvent*)
{
    showPair(m_elements, "ID_shoptip", "ID_Shop2", true);
    return true;
}

bool CLoginDlg::ShowHomepageTip(QWidget*, QEvent*)
{
    showPair(m_elements, "ID_mainpagetip", "ID_mainPage2", true);
    return true;
}

bool CLoginDlg::ShowExitloginTip(QWidget*, QEvent*)
{
    showPair(m_elements, "ID_exitlogintip", "ID_ExitLogin2", true);
    return true;
}

bool CLoginDlg::CloseUserinfoTip(QWidget*, QEvent*)
{
    showPair(m_elements, "ID_userinfotip", "ID_UserInfo2", false);
    return true;
}

bool CLoginDlg::CloseShopTip(QWidget*, QEvent*)
{
    showPair(m_elements, "ID_shoptip", "ID_Shop2", false);
    return true;
}

bool CLoginDlg::CloseHomepageTip(QWidget*, QEvent*)
{
    showPair(m_elements, "ID_mainpagetip", "ID_mainPage2", false);
    return true;
}

bool CLoginDlg::CloseExitloginTip(QWidget*, QEvent*)
{
    showPair(m_elements, "ID_exitlogintip", "ID_ExitLogin2", false);
    return true;
}

std::intptr_t CLoginDlg::OnRunOnWindow(std::uintptr_t wParam, std::intptr_t)
{
    // The sender keeps ownership and waits: the task runs here and now.
    return MessageBus::runCall(wParam);
}

void CLoginDlg::loadSavedRegionChoice()
{
    if (m_services.loadSavedRegionChoice) m_services.loadSavedRegionChoice();
}

void CLoginDlg::saveRegionChoice()
{
    if (m_services.saveRegionChoice) m_services.saveRegionChoice();
}

}  // namespace norvela
