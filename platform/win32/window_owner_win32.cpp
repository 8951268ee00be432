// Windows: the system records the process of every window's thread.
#include "platform/window_owner.h"

#include <windows.h>

namespace norvela::platform {

std::int64_t windowProcessId(std::uintptr_t window) {
    DWORD owner = 0;
    if (!window || !::IsWindow(reinterpret_cast<HWND>(window))) return 0;
    if (!::GetWindowThreadProcessId(reinterpret_cast<HWND>(window), &owner)) return 0;
    return static_cast<std::int64_t>(owner);
}

}  // namespace norvela::platform
