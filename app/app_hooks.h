// The places where later parts of the client plug into the start and exit sequences of
// main. Each hook names who fills it; main wires them in wireHooks() (app/main.cpp), and
// an empty hook is skipped.
#pragma once

#include <functional>
#include <memory>

class QWidget;

namespace norvela {

struct AppHooks {
    // UI (ui/main): application attributes the web view needs before the QApplication
    // exists, e.g. Qt::AA_ShareOpenGLContexts.
    std::function<void()> prepareUiKit;

    // UI (ui/main): constructs CLoginDlg and runs its initialisation, which also opens the
    // engine channel when it starts the channel's threads. Always set by main.
    std::function<std::unique_ptr<QWidget>()> createMainWindow;

    // --- Exit sequence, in this order after the loop has returned ---
    // Engine link (engine/): stops the channel's two threads and frees the channel.
    std::function<void()> closeEngineChannel;
    // (main: curl_global_cleanup)
    // Service client (service/): "/hang/server/login_out" with accountName and sessionId,
    // sent even when nobody signed in; the reply is not looked at.
    std::function<void()> signOut;
    // (main: delete the cookie file, save the settings, write the error log)
    // Engine link (engine/, process registry): writes the selection file of the chosen
    // applications.
    std::function<void()> writeSelectionFile;
    // (main: release the instance lock)
};

// The hooks of this process.
inline AppHooks& appHooks() {
    static AppHooks hooks;
    return hooks;
}

}  // namespace norvela
