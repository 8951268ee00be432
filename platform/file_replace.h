// Replacing a small file's content so that a crash, a full disk or a failed write in the
// middle never leaves the old content damaged or lost.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace norvela::platform {

enum class FileAccess {
    KeepMode,   // the old file's mode (owner read/write added), or what a plain open gives
    OwnerOnly,  // only this user may read or write it (0600 here), old file or not
};

// The one way the client writes its files ("tovasker.ini", "sp.bi", "brevornproxy.txt",
// "update.ini"): the content goes to a new temporary file in the same folder (its name
// holds this process's id and a random part), is flushed to the disk and renamed over
// `path` in one step. On any failure the temporary file is removed, the old file (if any)
// stays as it was, and false is returned. Temporary files of `path` left by a process that
// no longer runs (killed while writing) are removed first. Writes of one process are
// serialised.
bool replaceFileContent(const std::string& path, std::string_view content,
                        FileAccess access = FileAccess::KeepMode);

// Test seam: called after the temporary file was written and flushed and right before the
// rename; a test may end the process there.
using BeforeRenameHook = std::function<void()>;
void setBeforeRenameHookForTests(BeforeRenameHook hook);

// Test seam: called before each chunk is written with the bytes written so far and the
// total; returning false makes that write fail as a full disk would. Empty to disable.
using WriteFaultHook = std::function<bool(std::size_t written, std::size_t total)>;
void setWriteFaultHookForTests(WriteFaultHook hook);

}  // namespace norvela::platform
