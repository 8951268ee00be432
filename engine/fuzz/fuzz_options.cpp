// AddressSanitizer's settings for every fuzz target. The sanitizer records the call stack
// of every allocation in a depot that is never emptied, and it unwinds by frame pointers.
// The JSON readers allocate inside the system's jsoncpp and libstdc++, built without frame
// pointers: beyond the allocation's direct caller the unwinder follows whatever the
// register holds, so those allocations were recorded under stacks that kept changing from
// run to run, and the depot grew by 2-4 KB a run (with 30 frames, and still with 4) until
// the fuzzer ended at its 2 GB limit near half a million runs. The readers themselves keep
// a flat footprint (the same inputs run without sanitizers), and with the allocation and
// its direct caller only the fuzzers stay flat past a million runs. A fault's own stack is
// unwound in full either way.
extern "C" const char* __asan_default_options() { return "malloc_context_size=2"; }
