// Linux single instance: flock(2) on a file in the user's runtime folder (released by the
// kernel when the holder dies) and an AF_UNIX stream socket beside it.
#include "platform/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace norvela::platform {
namespace {

// Holds a per-user, per-name lock and lets a later copy send the holder a raise request. The lock
// file and the socket path both start from sessionRuntimeFolder, so two copies meet only if they
// settle on the same folder. That folder must be a real one, owned by the effective user and not
// writable by group or others. After acquire reports AlreadyRunning, a caller can build the socket
// path with instanceServerName and pass it to askRunningCopyToRaise.
bool isPrivateFolder(const std::string& path) {
    struct stat st{};
    // lstat examines a symbolic link itself, so a link fails the S_ISDIR test even when it points
    // to a folder of this user.
    if (lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool ensurePrivateFolder(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    // EEXIST is no proof of a usable folder, since a file or a link gives it too; the check that
    // follows decides.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return isPrivateFolder(path);
}

// The order is the preference: later candidates are not even created once one passes. Empty when
// none does.
std::string firstPrivateFolder(const std::vector<std::string>& candidates) {
    for (const auto& folder : candidates)
        if (ensurePrivateFolder(folder)) return folder;
    return {};
}

std::string sessionRuntimeFolder() {
    // The XDG folder is checked but never created; if it fails the check, the search goes on
    // below.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/' && isPrivateFolder(xdg)) return xdg;
    const std::string uid = std::to_string(geteuid());
    // Anyone may make "/tmp/norvela-<uid>" first; then the user's own home holds the folder.
    std::vector<std::string> candidates{"/tmp/norvela-" + uid};
    if (const char* home = std::getenv("HOME"); home && home[0] == '/' && std::string_view(home) != "/")
        candidates.push_back(std::string(home) + "/.norvela-run-" + uid);
    return firstPrivateFolder(candidates);
}

InstanceLock::~InstanceLock() { release(); }

// An earlier lock is dropped first, so a failed call leaves the object holding none.
InstanceLockResult InstanceLock::acquire(std::string_view name) {
    release();
    const std::string folder = sessionRuntimeFolder();
    if (folder.empty() || name.empty() || name.find('/') != std::string_view::npos) return InstanceLockResult::Failed;
    const std::string path = folder + "/" + std::string(name) + ".lock";
    // O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep
    // the flock alive after this process ended.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return InstanceLockResult::Failed;
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // errno is read before close, which may overwrite it.
        const bool busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? InstanceLockResult::AlreadyRunning : InstanceLockResult::Failed;
    }
    // The descriptor stays open for as long as the lock is wanted; the file's mere existence means
    // nothing.
    m_handle = fd;
    return InstanceLockResult::Acquired;
}

void InstanceLock::release() {
    if (m_handle != kNoHandle) {
        close(static_cast<int>(m_handle));  // drops the flock
        m_handle = kNoHandle;
    }
}

std::string instanceServerName(std::string_view name) {
    const std::string folder = sessionRuntimeFolder();
    if (folder.empty()) return {};
    return folder + "/" + std::string(name) + ".sock";
}

RaiseReply askRunningCopyToRaise(const std::string& serverName, int timeoutMs) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed addr supplies.
    if (serverName.empty() || serverName.size() >= sizeof addr.sun_path) return RaiseReply::NoWindow;
    std::memcpy(addr.sun_path, serverName.data(), serverName.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RaiseReply::NoWindow;
    RaiseReply reply = RaiseReply::NoWindow;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        constexpr char ask[] = "raise\n";
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process.
        if (send(fd, ask, sizeof ask - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ask - 1)) {
            std::string answer;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            while (answer.find('\n') == std::string::npos && answer.size() < 64) {
                // Each pass waits only for what is left of the deadline, so an answer arriving in
                // pieces cannot stretch the time-out.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd p{fd, POLLIN, 0};
                const int ready = poll(&p, 1, static_cast<int>(left.count()));
                if (ready < 0 && errno == EINTR) continue;
                if (ready <= 0) break;
                char buf[64];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<std::size_t>(n));
            }
            // The whole answer must match: "OK" without its line break leaves NoWindow.
            if (answer == "OK\n") reply = RaiseReply::Raised;
        }
    }
    close(fd);
    return reply;
}

bool localPeerIsCurrentUser(std::intptr_t socketDescriptor) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials for the connection; nothing the peer sends can alter
    // them. A failed query counts as another user.
    if (getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == geteuid();
}

}  // namespace norvela::platform
