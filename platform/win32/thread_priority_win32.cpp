/*
 * Drops the calling thread to one step below its process's normal priority.
 */
#include "platform/thread_priority.h"

#include <windows.h>

namespace norvela::platform {

void lowerCurrentThreadPriority() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace norvela::platform
