// The places where later parts of the client plug into the exit sequence of main. Each
// hook names who fills it; main wires them in wireHooks() (app/main.cpp), and an empty
// hook is skipped. The main window itself is made by the program (app/main.cpp), the
// only place that names a Widgets type: this library links QtCore and QtNetwork only.
#pragma once

#include <functional>

namespace norvela {

struct AppHooks {
    // --- Exit sequence (runExitSequence, ui/main/main_window_factory.h): the local files
    // first (main: the settings and the error log; then writeSelectionFile), then the
    // network steps (closeEngineChannel, signOut), each bounded; then every transfer is
    // stopped, the threads are waited for, the service's cookies go and libcurl is cleaned up.
    // Engine link (engine/): stops the channel's two threads and frees the channel.
    std::function<void()> closeEngineChannel;
    // Service client (service/): "/hang/server/login_out" with accountName and sessionId,
    // sent even when nobody signed in; the reply is not looked at. Runs on a thread of
    // its own, given a couple of seconds.
    std::function<void()> signOut;
    // Engine link (engine/, process registry): writes the selection file of the chosen
    // applications.
    std::function<void()> writeSelectionFile;
};

// The hooks of this process.
inline AppHooks& appHooks() {
    static AppHooks hooks;
    return hooks;
}

}  // namespace norvela
