// One running copy per user session: a lock that dies with its holder, and the address
// on which the running copy answers later copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvela::platform {

enum class InstanceLockResult {
    Acquired,        // this copy is the first one
    AlreadyRunning,  // another copy of this session holds the lock
    Failed,          // the lock could not be created at all
};

// Held from the single-instance check to the very end of the exit sequence. The system
// drops it when the holder dies, so a killed copy never blocks the next start.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    InstanceLockResult acquire(std::string_view name);
    void release();
    bool held() const { return m_handle != kNoHandle; }

private:
    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t m_handle = kNoHandle;  // lock file descriptor, or mutex handle on Windows
};

// The user's private runtime folder: XDG_RUNTIME_DIR when it is a folder of this user that
// nobody else may write to, else "/tmp/norvela-<uid>" (created with mode 0700), else
// "$HOME/.norvela-run-<uid>" when someone else took the one in /tmp. Empty when none is
// usable.
std::string sessionRuntimeFolder();

// The first of `candidates` that ensurePrivateFolder accepts (creating it if missing);
// empty when none is.
std::string firstPrivateFolder(const std::vector<std::string>& candidates);

// Makes sure `path` is a private folder of the current user: creates it with mode 0700 if
// missing; refuses (returns false) a symlink, a non-folder, a folder owned by someone else
// or one that its group or others may write to.
bool ensurePrivateFolder(const std::string& path);

// The local-socket name the running copy listens on (for QLocalServer / the client below).
// Empty when there is no usable runtime folder.
std::string instanceServerName(std::string_view name);

enum class RaiseReply {
    Raised,    // the running copy restored and raised its main window
    NoWindow,  // it answered that it has no main window yet, or did not answer at all
};
// Asks the running copy to restore and raise its main window; waits at most timeoutMs.
RaiseReply askRunningCopyToRaise(const std::string& serverName, int timeoutMs);

// Whether the peer of a connected local socket runs as the current user.
bool localPeerIsCurrentUser(std::intptr_t socketDescriptor);

}  // namespace norvela::platform
