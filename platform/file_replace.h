// Replacing a small file's content so that a crash, a full disk or a failed write in the
// middle never leaves the old content damaged or lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

// Appends to one of the client's logs ("yx.li", "errorlog.txt"): a missing file is created
// the user's alone (0600 here), and a link in the file's place is refused, never followed.
// `sizeAfter` (if given) gets the file's size after the write. False when nothing could be
// written.
bool appendFileContent(const std::string& path, std::string_view content, std::uint64_t* sizeAfter = nullptr);

// The content of a file this user left earlier in a folder it may not own (the current
// folder, an older program folder): only a plain file, not a link, owned by this user and
// at most `maxBytes` long; nothing otherwise.
std::optional<std::string> readOwnFile(const std::string& path, std::size_t maxBytes);

// A lock on a file that one process at a time holds and that the system drops when the
// holder dies (flock here, an exclusive open on Windows). The file is created the user's
// alone when missing and never opened through a link.
class ExclusiveFileLock {
public:
    ExclusiveFileLock() = default;
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    enum class Result { Acquired, Busy, Failed };
    // Does not wait: Busy when another holder has it (in this or another process).
    Result tryAcquire(const std::string& path);
    void release();
    bool held() const { return m_handle != kNoHandle; }

private:
    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t m_handle = kNoHandle;
};

// Test seam: called after the temporary file was written and flushed and right before the
// rename; a test may end the process there.
using BeforeRenameHook = std::function<void()>;
void setBeforeRenameHookForTests(BeforeRenameHook hook);

// Test seam: called before each chunk is written with the bytes written so far and the
// total; returning false makes that write fail as a full disk would. Empty to disable.
using WriteFaultHook = std::function<bool(std::size_t written, std::size_t total)>;
void setWriteFaultHookForTests(WriteFaultHook hook);

}  // namespace norvela::platform
