// The crash handler of the client, installed first thing in main.
#pragma once

namespace norvela {

inline constexpr const char* kCrashDumpPrefix = "DumpDemo_v1.0";

// Dumps go to the program folder as "DumpDemo_v1.0-YYYYMMDD-HHMMSS.dmp". Returns false
// when no dump can be written there (the process still ends as usual on a fault).
bool installCrashHandler();

}  // namespace norvela
