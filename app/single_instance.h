// One client per user session: the first copy holds the instance lock and answers later
// copies; a later copy asks it to bring its main window to the front and ends.
#pragma once

#include "platform/single_instance.h"

#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace norvela {

inline constexpr const char* kInstanceName = "nvtk_{6DEF3CBD-A730-46E3-A84C-4735EA7584E0}";
inline constexpr const char* kInstanceStartError = "启动出错，程序退出！";
inline constexpr const char* kInstanceNoMainWindow = "已有一个实例在运行，但找不到它的主窗口！";

class SingleInstance {
public:
    // Shows a plain message box (UTF-8 text); the UI layer provides it, tests record it.
    using ShowMessage = std::function<void(const std::string& text)>;

    explicit SingleInstance(std::string name = kInstanceName);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this copy may run. Otherwise the running copy has raised its main window,
    // or the user has been told why this copy ends. Needs no Qt application object.
    bool check(const ShowMessage& showMessage, int answerTimeoutMs = 3000);

    // First copy, on the thread of the Qt event loop: answer later copies from now on.
    // raiseMainWindow restores and raises the main window and returns false when there
    // is none yet.
    bool listen(std::function<bool()> raiseMainWindow);

    // The very end of the exit sequence: stop answering and drop the lock.
    void release();

private:
    std::string m_name;
    platform::InstanceLock m_lock;
    std::unique_ptr<QLocalServer> m_server;
    std::function<bool()> m_raise;
};

}  // namespace norvela
