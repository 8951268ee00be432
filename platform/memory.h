// Giving freed memory back to the system.
#pragma once

namespace norvela::platform {

// Returns the memory the process has freed but the allocator still holds (the pages of
// every thread's heap that hold nothing) to the system. Worth its few milliseconds after a
// burst of work whose memory is gone again, such as the start-up's reading of the line
// lists on several threads; a resting program then holds only what it uses. Also lets go
// of the font files' pages (below).
void releaseFreedMemory();

// Lets go of the pages of the font files mapped into the process (they stay in the system's
// file cache and come back when a glyph is read again); the number of mappings let go.
int releaseFontFilePages();

}  // namespace norvela::platform
