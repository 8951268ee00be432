// The process heap gives back the free pages it can. The working set is left to the system:
// it trims it under pressure, and emptying it would only make the next click fault its
// pages back in.
#include "platform/memory.h"

#include <windows.h>

namespace norvela::platform {

void releaseFreedMemory()
{
    ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace norvela::platform
