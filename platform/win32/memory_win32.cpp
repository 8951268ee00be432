// The process heap gives back what it can; the system trims the rest of the working set
// itself when memory is short.
#include "platform/memory.h"

#include <windows.h>

namespace norvela::platform {

void releaseFreedMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace norvela::platform
