// Diagnostics: the debug log "yx.li", the error log "errorlog.txt" and the crash handler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvela {

// Folder of the debug log; empty until the main window sets it, and nothing is written before.
void setDebugLogFolder(std::string folder);
// Appends one time-stamped line to "yx.li" (cut to 1023 characters); safe from any thread.
// Texts often carry what the engine or the service sent: every control character in them
// is written as "\xNN", so no text can add lines of its own or drive a terminal. Once the
// file passes kDebugLogLimit it becomes "yx.li.1" (replacing an older one) and a new one
// starts.
void writeDebugLog(std::string_view text);
inline constexpr std::size_t kDebugLogLimit = 2u * 1024u * 1024u;
// Tests: a smaller limit (0 restores kDebugLogLimit).
void setDebugLogLimitForTests(std::size_t bytes);

// The text with each control character (below 0x20, and 0x7F) as "\xNN".
std::string printableText(std::string_view text);
// Free-form trace for an attached debugger.
void debugOutput(std::string_view text);

}  // namespace norvela
