// Background work that must not slow the window's thread down.
#pragma once

namespace norvela::platform {

// Lowers the calling thread's scheduling priority below the window's, for good: threads
// it starts afterwards inherit the lower priority here (not on Windows, where each one
// asks for itself). Work done on it still runs whenever a core is free.
void lowerCurrentThreadPriority();

}  // namespace norvela::platform
