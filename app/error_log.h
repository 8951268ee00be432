// The error log "errorlog.txt" beside the program: one block per run, written at exit.
#pragma once

#include <string>
#include <vector>

namespace norvela {

inline constexpr const char* kErrorLogFileName = "errorlog.txt";

// Appends this run's block: a head line with the local time (also when there are no
// entries), then every entry of ClientState's error lines as its index followed by its
// text, one empty line between two entries. Returns false when the file could not be
// opened (nothing is shown to the user).
bool writeErrorLog();

// The block for the given entries, as it goes into the file.
std::string formatErrorLogBlock(const std::vector<std::string>& entries);

}  // namespace norvela
