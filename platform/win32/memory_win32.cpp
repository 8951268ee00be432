// The process heap gives back what it can. The working set is trimmed as a whole: the
// system keeps the pages on its standby and modified lists and faults them back in on their
// next use, so a resting program holds only what its resting work touches. Fonts are the
// system's (its font cache service maps them), so the program holds no font file of its own.
#include "platform/memory.h"

#include <windows.h>

namespace norvela::platform {

void prepareStartupHeap()
{
    // The process heap commits in large steps already; large pages need a privilege.
}

void releaseFreedMemory()
{
    ::HeapCompact(::GetProcessHeap(), 0);
    releaseMappedFilePages();
}

int releaseMappedFilePages()
{
    return ::SetProcessWorkingSetSize(::GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1)) ? 1 : 0;
}

}  // namespace norvela::platform
