// Windows: the system names the process that made a window (platform/window_owner.h).
#include "ui/main/pay_window_owner.h"

#include "platform/window_owner.h"

namespace norvela {

WindowOwner windowOwner(WId window, qint64 pid)
{
    const std::int64_t owner = platform::windowProcessId(static_cast<std::uintptr_t>(window));
    if (owner == 0) return WindowOwner::Unknown;
    return owner == pid ? WindowOwner::Process : WindowOwner::Other;
}

}  // namespace norvela
