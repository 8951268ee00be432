// Windows: the system names the process that made a window.
#include "ui/main/pay_window_owner.h"

#include <windows.h>

namespace norvela {

WindowOwner windowOwner(WId window, qint64 pid)
{
    DWORD owner = 0;
    if (!GetWindowThreadProcessId(reinterpret_cast<HWND>(window), &owner) || owner == 0) return WindowOwner::Unknown;
    return static_cast<qint64>(owner) == pid ? WindowOwner::Process : WindowOwner::Other;
}

}  // namespace norvela
