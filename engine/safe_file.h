// Whole-file reads and writes for the small state files of the engine link.
#pragma once

#include <optional>
#include <string>

namespace norvela {

// The file's bytes; nothing when it cannot be opened.
std::optional<std::string> readWholeFile(const std::string& path);
// Replaces the file through the client's one safe-replacement helper
// (platform::replaceFileContent): a write that fails half-way leaves the old file as it
// was, and the file is the user's alone. False when the new content could not be put in
// place.
bool writeFileAtomically(const std::string& path, const std::string& content);

}  // namespace norvela
