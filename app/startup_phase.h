// Start-up phase marks on the debug output, for the UI benchmark: one line per phase,
// "startup-phase <name> <milliseconds since the process started>".
#pragma once

namespace norvela {

// Writes the mark for `name` (from any thread). The process's start is read from the system
// once, at the first mark; later marks add the time passed since on a monotonic clock.
void markStartupPhase(const char* name);

}  // namespace norvela
