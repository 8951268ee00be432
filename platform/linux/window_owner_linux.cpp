// Linux: a window's process is known to the display server only (X11: see
// ui/main/pay_window_owner_xcb.cpp); nothing to tell from the window id alone.
#include "platform/window_owner.h"

namespace norvela::platform {

std::int64_t windowProcessId(std::uintptr_t) { return 0; }

}  // namespace norvela::platform
