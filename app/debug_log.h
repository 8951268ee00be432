// Diagnostics: the debug log "yx.li", the error log "errorlog.txt" and the crash handler.
#pragma once

#include <string>
#include <string_view>

namespace norvela {

// Folder of the debug log; empty until the main window sets it, and nothing is written before.
void setDebugLogFolder(std::string folder);
// Appends one time-stamped line to "yx.li" (cut to 1023 characters); safe from any thread.
void writeDebugLog(std::string_view text);
// Free-form trace for an attached debugger.
void debugOutput(std::string_view text);

}  // namespace norvela
