#include "ui/main/main_window_factory.h"

#include "app/app_hooks.h"
#include "app/client_state.h"
#include "app/debug_log.h"
#include "app/error_log.h"
#include "app/message_bus.h"
#include "app/settings.h"
#include "engine/engine_process.h"
#include "engine/line_catalogue.h"
#include "service/endpoints.h"
#include "service/http_transport.h"
#include "service/system_info.h"
#include "ui/main/engine_link.h"
#include "ui/main/login_dlg.h"
#include "ui/main/window_messages.h"
#include "vpn/usage_record.h"
#include "vpn/vpn_connection.h"

#include <QApplication>
#include <QTimer>

#include <curl/curl.h>

#include <cstdio>

namespace norvela {

std::unique_ptr<QWidget> createMainWindow(LoginDlgServices services)
{
    // The subsystems' own operations where the program has not put others in.
    if (!services.stopEngine) services.stopEngine = [] { EngineProcess::instance().stopEngine(); };
    if (!services.stopLeftoverEngine)
        services.stopLeftoverEngine = [] { EngineProcess::instance().stopLeftoverEngineAsync(); };
    if (!services.startEngineThreads) services.startEngineThreads = [] { engineStart(); };
    if (!services.computeDeviceId) services.computeDeviceId = [] { return computeDeviceId(); };
    if (!services.resolveBaseUrl) services.resolveBaseUrl = [] { resolveServiceBaseUrl(); };
    if (!services.killProcessTree) services.killProcessTree = [](std::uint32_t pid) { engineKillProcessTree(pid); };
    if (!services.restartEngine) services.restartEngine = [] { engineRestart(); };
    if (!services.loadSavedRegionChoice) services.loadSavedRegionChoice = [] { engineLoadSavedRegionChoice(); };
    if (!services.saveRegionChoice) services.saveRegionChoice = [] { engineSaveRegionChoice(); };
    if (!services.prohibitIpsec) services.prohibitIpsec = [] { vpn::prohibitIpsec(); };
    if (!services.startUsageRecord) services.startUsageRecord = [] { vpn::UsageLog::instance().start(); };
    if (!services.stopUsageRecord) services.stopUsageRecord = [] { vpn::UsageLog::instance().stop(); };
    if (!services.addUsageRecord)
        services.addUsageRecord = [](const std::string& name, const std::string& ip, const std::string& city,
                                     const std::string& carrier, std::int64_t startTime, std::int64_t goneTime) {
            vpn::UsageLog::instance().add(vpn::makeUsageRecord(ClientState::instance().userName, name, ip, city, carrier,
                                                                startTime, goneTime));
        };
    if (!services.committedLineAddresses)
        services.committedLineAddresses = [] {
            std::vector<std::string> addresses;
            for (const LineInfo& line : LineCatalogue::instance().committedLines())
                if (!line.ip.empty()) addresses.push_back(line.ip);
            return addresses;
        };
    if (!services.signOut)
        services.signOut = [](const std::u16string&, const std::string&) { requestSignOutAtExit(); };
    // The window hides to the tray and pop-ups come and go: only the window's own
    // destruction ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    auto dlg = std::make_unique<CLoginDlg>(std::move(services));
    CLoginDlg::setMainObject(dlg.get());
    engineSetWindow(dlg.get());
    engineReportStartErrorsToWindow(wm::kMsgEngineStartFailed);
    if (!dlg->initialise()) {
        // Without its layout the program has no window to close: end instead of
        // running on unseen.
        ClientState::instance().appendErrorLine("main window layout tovasker_main.xml did not load");
        CLoginDlg::setMainObject(nullptr);
        engineSetWindow(nullptr);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return nullptr;
    }
    QObject::connect(dlg.get(), &CLoginDlg::windowDestroyed, qApp, [] {
        engineSetWindow(nullptr);
        QCoreApplication::quit();
    }, Qt::QueuedConnection);
    std::unique_ptr<QWidget> window = dlg->takeWindow();
    dlg.release();  // now a child of the window, destroyed with it
    return window;
}

void runExitSequence(const AppHooks& hooks, std::unique_ptr<QWidget> window,
                     const std::function<void()>& releaseInstance)
{
    // The window is gone: nothing more is delivered to it, and a worker that still sends
    // is let go at once instead of waiting for a loop that no longer turns.
    MessageBus::instance().close();

    // Local files first: a sign-out or an engine stop that hangs, or a kill during one,
    // must not cost the settings, the error log or the program choice.
    saveSettings();
    writeErrorLog();
    if (hooks.writeSelectionFile) hooks.writeSelectionFile();

    // Network steps, each with a bound.
    if (hooks.closeEngineChannel) hooks.closeEngineChannel();
    if (hooks.signOut && !runInBackground(hooks.signOut)) hooks.signOut();
    waitForRequestsIdle(kExitNetworkGrace);

    // Whatever still talks to the service stops now; then the threads are waited for:
    // the loader (joined with the window) and the request workers. libcurl goes last.
    cancelAllTransfers();
    window.reset();
    const bool idle = waitForRequestsIdle(kExitThreadsDeadline);
    forgetServiceCookies();
    if (releaseInstance) releaseInstance();
    if (idle) curl_global_cleanup();
    else debugOutput("exit: request threads still running, libcurl left initialised");
}

}  // namespace norvela
