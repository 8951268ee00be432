// The process's last word: when the client dies of a fault, a dump file for its makers.
#pragma once

#include <string>
#include <string_view>

namespace norvela::platform {

// Installs the handler for fatal faults. On a fault it writes
// "<folder>/<prefix>-YYYYMMDD-HHMMSS.dmp" (local time of the crash) and lets the process
// end the way it would have without the handler. With a debugger attached it writes
// nothing, so the debugger sees the fault first. Returns false when no dump can be
// written (the folder path is too long, or the handler could not be installed); the
// process then simply ends as usual on a fault.
bool installCrashHandler(const std::string& folder, std::string_view prefix);

}  // namespace norvela::platform
