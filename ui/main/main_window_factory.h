// Builds the main window for the program's entry function: constructs CLoginDlg, runs
// its initialisation and hands the window over; the window object lives as long as the
// window and the event loop ends when the window has been closed for good.
#pragma once

#include "ui/main/login_dlg_services.h"

#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

namespace norvela {

struct AppHooks;

// How long the exit sequence lets its network steps (the sign-out, workers finishing)
// run before it stops every transfer, and how long it then waits for the threads.
inline constexpr std::chrono::milliseconds kExitNetworkGrace{2000};
inline constexpr std::chrono::milliseconds kExitThreadsDeadline{4000};

// The exit sequence after the event loop: the local files (settings, error log,
// selection file) first, then the network steps (engine channel, sign-out), each
// bounded; then every transfer is stopped, the start-up loader and the request threads
// are waited for, the window goes, the service's cookies are forgotten and libcurl is cleaned up
// last. `releaseInstance` lets later copies start.
void runExitSequence(const AppHooks& hooks, std::unique_ptr<QWidget> window,
                     const std::function<void()>& releaseInstance);

// nullptr when the main layout did not load; the event loop then ends at once.
std::unique_ptr<QWidget> createMainWindow(LoginDlgServices services);

}  // namespace norvela
