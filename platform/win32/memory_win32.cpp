// The process heap gives back what it can; the system trims the rest of the working set
// itself when memory is short. Fonts are the system's (its font cache service maps them),
// so the program holds no font file of its own.
#include "platform/memory.h"

#include <windows.h>

namespace norvela::platform {

void releaseFreedMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

int releaseFontFilePages() { return 0; }

}  // namespace norvela::platform
