// Entry point of the client: the start sequence, the event loop and the exit sequence.
#include "app/app_folder.h"
#include "app/app_hooks.h"
#include "app/client_state.h"
#include "app/crash_handler.h"
#include "app/debug_log.h"
#include "app/error_log.h"
#include "app/settings.h"
#include "app/single_instance.h"
#include "app/start_options.h"
#include "app/startup_phase.h"
#include "platform/platform.h"
#include "platform/termination_signal.h"
#include "engine/app_catalogue.h"
#include "service/endpoints.h"
#include "service/http_transport.h"
#include "ui/main/engine_link.h"
#include "ui/main/main_window_factory.h"
#include "platform/platform.h"
#include "updater/program_replace.h"
#include "vpn/host_route.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

namespace {

using norvela::AppHooks;

// UI (ui/main): constructs CLoginDlg and runs its initialisation, which also opens the
// engine channel when it starts the channel's threads.
std::unique_ptr<QWidget> makeMainWindow() {
    norvela::LoginDlgServices services;
    services.readSettings = [] {
        norvela::setDebugLogFolder(norvela::appFolder());
        norvela::readSettings();
    };
    services.readSelectionFile = [] { norvela::loadSelectionIntoState(); };
    return norvela::createMainWindow(std::move(services));
}

// Plugs the later parts of the client into the hooks. Each owner adds its lines here.
void wireHooks(AppHooks& hooks) {
    hooks.closeEngineChannel = [] { norvela::engineShutdown(); };
    hooks.signOut = [] { norvela::requestSignOutAtExit(); };
    hooks.writeSelectionFile = [] { norvela::saveSelectionFromState(); };
    // The base-URL discovery pins a host route when the service is a bare IPv4 address.
    norvela::setHostRouteHook([](const std::string& address) { norvela::vpn::pinHostRoute(address); });
}

// A plain system message box: no owner, the default caption, an OK button. A second copy
// shows it before any QApplication exists, so it brings a short-lived one of its own.
void showSystemMessage(int& argc, char** argv, const std::string& text) {
    std::unique_ptr<QApplication> own;
    if (!QApplication::instance()) own = std::make_unique<QApplication>(argc, argv);
    QMessageBox box(QMessageBox::NoIcon, QString(), QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
}

void raiseWindow(QWidget& window) {
    if (window.isMinimized()) window.showNormal();
    else window.show();
    window.raise();
    window.activateWindow();
    norvela::debugOutput("main window raised for a second copy");
}

// A request to end from outside (SIGTERM, SIGINT, the session's logout) closes the main
// window the normal way and leaves the loop, so the exit sequence runs.
void endTheRunNormally(QPointer<QWidget> window) {
    if (window) window->close();
    QCoreApplication::quit();
}

}  // namespace

int main(int argc, char** argv) {
    norvela::markStartupPhase("main");
    norvela::installCrashHandler();

    norvela::SingleInstance instance;
    const bool mayRun =
        instance.check([&](const std::string& text) { showSystemMessage(argc, argv, text); });
    norvela::setTestMode(norvela::isTestSwitch(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)));
    if (!mayRun) return 0;

    // An update that was killed half-way is finished or undone before the program reads a
    // file of its folder, so it never runs on a mix of two versions.
    // An updater at work in the folder is left to finish its own swap.
    norvela::updater::recoverUnlessUpdating(norvela::platform::programDir());

    // The user's files that an earlier version left in the current folder or beside the
    // program move into the one folder the client keeps them in now.
    {
        std::error_code ec;
        const std::string here = std::filesystem::current_path(ec).string();
        const std::string folder = norvela::appFolder();
        for (const std::string& name : norvela::adoptEarlierUserFiles(
                 folder, norvela::earlierFileSources(folder, norvela::platform::programDir(), ec ? "" : here)))
            norvela::debugOutput("taken over from an earlier version: " + name);
    }

    curl_global_init(CURL_GLOBAL_ALL);

    AppHooks& hooks = norvela::appHooks();
    wireHooks(hooks);
    // No OpenGL share context is asked for before the application exists: one would load
    // the GL driver (tens of MB) into every run for the pay page's web engine, which is
    // loaded only when that page is first shown and composites without one.

    // Qt's own options load plugins from where they say: not for an elevated client.
    std::vector<char*> qtArgv = norvela::qtArguments(argc, argv, norvela::platform::runsElevated());
    // X11 through XWayland in a Wayland session, where the pay page can hold its helper's
    // window. Given to Qt as an argument, not through the environment, so the programs the
    // client starts (the browser above all) keep the desktop's own choice.
    norvela::addDesktopPlatform(qtArgv, [](const char* name) -> const char* { return std::getenv(name); });
    int qtArgc = static_cast<int>(qtArgv.size()) - 1;
    QApplication app(qtArgc, qtArgv.data());
    app.setQuitOnLastWindowClosed(true);
    norvela::markStartupPhase("qt-ready");

    // From here on a request to end goes through the loop and the exit sequence. It is
    // handled once the loop runs, so the window it closes exists by then.
    // A request that arrives while the window is still being made (the first-start guide
    // runs its own modal loop there) ends that loop and is kept, so the main loop is never
    // entered and nothing waits for a user who asked to leave.
    QPointer<QWidget> windowRef;
    bool endRequested = false;
    auto requestEnd = [&windowRef, &endRequested] {
        endRequested = true;
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != windowRef) modal->close();
        endTheRunNormally(windowRef);
    };
    std::unique_ptr<QSocketNotifier> terminationNotifier;
    if (const int fd = norvela::platform::terminationRequestFd(); fd >= 0) {
        terminationNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(terminationNotifier.get(), &QSocketNotifier::activated, [requestEnd] {
            norvela::platform::takeTerminationRequests();
            requestEnd();
        });
    }
    QObject::connect(&app, &QGuiApplication::commitDataRequest, [requestEnd](QSessionManager&) { requestEnd(); });

    // Later copies are answered before the window is made: making it may run the
    // first-start guide's own modal loop, and a copy started then must find the guide.
    // A copy that asks in the moment before anything is on screen is told yes, and the
    // first thing shown (the guide or the window) is raised as soon as it is there.
    auto raiseShown = [&windowRef] {
        QWidget* shown = QApplication::activeModalWidget();
        if (!shown) shown = windowRef;
        if (!shown) return false;
        raiseWindow(*shown);
        return true;
    };
    std::function<void(int)> raiseWhenShown = [&raiseShown, &raiseWhenShown](int triesLeft) {
        if (raiseShown() || triesLeft <= 0) return;
        QTimer::singleShot(100, [&raiseWhenShown, triesLeft] { raiseWhenShown(triesLeft - 1); });
    };
    const bool answering = instance.listen([&raiseShown, &raiseWhenShown] {
        if (!raiseShown()) raiseWhenShown(100);
        return true;
    });
    if (!answering) norvela::debugOutput("single instance: cannot listen for later copies");

    std::unique_ptr<QWidget> window = makeMainWindow();
    windowRef = window.get();
    if (window) window->show();

    if (endRequested) {
        if (windowRef) windowRef->close();
    } else {
        app.exec();
    }

    terminationNotifier.reset();
    norvela::runExitSequence(hooks, std::move(window), [&instance] { instance.release(); });
    return 0;
}
