// AddressSanitizer's settings for every fuzz target. The sanitizer records the call stack
// of every allocation in a depot that is never emptied. It unwinds by frame pointers, and
// the JSON readers allocate inside the system's jsoncpp and libstdc++, built without them:
// their allocations are recorded under stacks that keep changing from run to run, so with
// the default 30 frames (and still with 10) the depot grew by 2-4 KB a run and ended a
// fuzzer at its 2 GB limit near half a million runs. The readers themselves keep a flat
// footprint (the same inputs run without sanitizers). Four frames still name the reader's
// own caller in a report, and the depot stays bounded.
extern "C" const char* __asan_default_options() { return "malloc_context_size=4"; }
