// Which process made a native window, as the system itself records it (never as the
// window's own program claims it).
#pragma once

#include <cstdint>

namespace norvela::platform {

// The id of the process that made the window (a window handle on Windows), or 0 when the
// system cannot tell from the window alone: no such window, or a system where the display
// server holds that knowledge (X11: ui/main/pay_window_owner_xcb.cpp asks the X server).
std::int64_t windowProcessId(std::uintptr_t window);

}  // namespace norvela::platform
