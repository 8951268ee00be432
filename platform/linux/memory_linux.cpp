// glibc keeps freed memory in each thread's arena; malloc_trim gives back the free pages of
// all of them, not only the top of the main heap.
#include "platform/memory.h"

#include <malloc.h>

namespace norvela::platform {

void releaseFreedMemory()
{
    ::malloc_trim(0);
}

}  // namespace norvela::platform
