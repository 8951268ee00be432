// Start-up phase marks on the debug output, for the UI benchmark: one line per phase,
// "startup-phase <name> <milliseconds since the process started> at <monotonic clock, µs>".
// The system keeps a process's start in 10 ms ticks, rounded down: the milliseconds read
// up to 10 ms high. A launcher that noted its own monotonic clock when it started the
// program gets the exact time from the last field.
#pragma once

namespace norvela {

// Writes the mark for `name` (from any thread). The process's start is read from the system
// once, at the first mark; later marks add the time passed since on a monotonic clock.
void markStartupPhase(const char* name);

}  // namespace norvela
