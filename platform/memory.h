// Giving freed memory back to the system.
#pragma once

namespace norvela::platform {

// Returns the memory the process has freed but the allocator still holds (the pages of
// every thread's heap that hold nothing) to the system. Worth its few milliseconds after a
// burst of work whose memory is gone again, such as the start-up's reading of the line
// lists on several threads; a resting program then holds only what it uses. Nothing the
// program still uses is let go: the pages given back held only freed blocks.
void releaseFreedMemory();

}  // namespace norvela::platform
