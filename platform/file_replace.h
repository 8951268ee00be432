// Replacing a small file's content so that a crash, a full disk or a failed write in the
// middle never leaves the old content damaged or lost.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace norvela::platform {

// Writes the content to a new temporary file in the same folder, flushes it to the disk
// and renames it over `path` in one step. On any failure the temporary file is removed,
// the old file (if any) stays as it was, and false is returned.
bool replaceFileContent(const std::string& path, std::string_view content);

// Test seam: called before each chunk is written with the bytes written so far and the
// total; returning false makes that write fail as a full disk would. Empty to disable.
using WriteFaultHook = std::function<bool(std::size_t written, std::size_t total)>;
void setWriteFaultHookForTests(WriteFaultHook hook);

}  // namespace norvela::platform
