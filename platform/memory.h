// Giving freed memory back to the system.
#pragma once

namespace norvela::platform {

// Start-up: lets the main heap's next megabytes come in large pages where the system offers
// them on request. Each first touch of a page is a fault, and a start-up touches thousands
// of heap pages on the window's thread: about 12 µs each in some virtual machines, where
// one large page takes the place of 512 of them. The first releaseFreedMemory ends it.
// Call it first thing in main, before any thread starts.
void prepareStartupHeap();

// Returns the memory the process has freed but the allocator still holds (the pages of
// every thread's heap that hold nothing) to the system. Worth its few milliseconds after a
// burst of work whose memory is gone again, such as the start-up's reading of the line
// lists on several threads; a resting program then holds only what it uses. Also lets go
// of the mapped files' pages (below).
void releaseFreedMemory();

// Lets go of the pages of files mapped read-only into the process (the program, its
// libraries, the font files) that hold nothing of the process's own: they stay in the
// system's file cache and come back on their next use, so a resting program holds only the
// code and data its resting work touches, not what starting up once needed. The number of
// mappings let go.
int releaseMappedFilePages();

}  // namespace norvela::platform
