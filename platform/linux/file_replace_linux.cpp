// Linux side of the safe file replacement: mkstemp in the target's folder, fsync,
// rename(2), which replaces the old name atomically.
#include "platform/file_replace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvela::platform {
namespace {

std::mutex g_hookLock;  // guards g_hook and g_beforeRename
WriteFaultHook g_hook;
BeforeRenameHook g_beforeRename;

// One writer at a time in this process, so a temporary file named with this process's id
// that is there when a write starts was left by an earlier, failed one.
std::mutex g_writeLock;

constexpr std::size_t kChunk = 64;

bool writeAll(int fd, std::string_view content) {
    WriteFaultHook hook;
    {
        std::lock_guard guard(g_hookLock);
        hook = g_hook;
    }
    std::size_t done = 0;
    while (done < content.size()) {
        if (hook && !hook(done, content.size())) {
            errno = ENOSPC;
            return false;
        }
        const std::size_t want = std::min(kChunk, content.size() - done);
        const ssize_t n = write(fd, content.data() + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// "<name>.~<pid>." is the start of every temporary file for <name>.
std::string tempPrefix(const std::string& name, pid_t pid) { return name + ".~" + std::to_string(pid) + "."; }

// Removes the temporary files of `path` whose writer is gone: this process (no write of it
// runs now) or a process that no longer exists.
void removeStaleTemps(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string start = name + ".~";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
        const std::string file = entry->d_name;
        if (file.size() < start.size() + 8 || file.compare(0, start.size(), start) != 0) continue;
        const auto dot = file.find('.', start.size());
        if (dot == std::string::npos || file.size() - dot - 1 != 6) continue;
        const std::string pidText = file.substr(start.size(), dot - start.size());
        if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos || pidText.size() > 9)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(pidText));
        const bool writerGone = pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH);
        if (writerGone) unlink((folder + "/" + file).c_str());
    }
    closedir(dir);
}

}  // namespace

bool replaceFileContent(const std::string& path, std::string_view content, FileAccess access) {
    std::lock_guard writing(g_writeLock);
    removeStaleTemps(path);
    std::string tmpl = tempPrefix(path, getpid()) + "XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) return false;
    // mkstemp creates 0600; keep the old file's mode (still writable by its owner), or
    // what a plain fopen would give. A file with the password stays the owner's alone.
    mode_t mode = 0600;
    if (access == FileAccess::KeepMode) {
        struct stat old{};
        // lstat: a link in the file's place is replaced by the rename, never followed.
        mode = lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? ((old.st_mode & 07777) | S_IRUSR | S_IWUSR)
                                                                     : 0644;
    }
    const bool modeSet = fchmod(fd, mode) == 0;
    const bool written = modeSet && writeAll(fd, content) && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    BeforeRenameHook beforeRename;
    {
        std::lock_guard guard(g_hookLock);
        beforeRename = g_beforeRename;
    }
    if (written && closed && beforeRename) beforeRename();
    if (!written || !closed || rename(tmpl.c_str(), path.c_str()) != 0) {
        unlink(tmpl.c_str());
        return false;
    }
    return true;
}

bool appendFileContent(const std::string& path, std::string_view content, std::uint64_t* sizeAfter) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st{};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    if (ok && sizeAfter) {
        const off_t end = lseek(fd, 0, SEEK_END);
        *sizeAfter = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    return close(fd) == 0 && ok;
}

std::optional<std::string> readOwnFile(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK: a named pipe put in the file's place must not stop the start.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::optional<std::string> out;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        static_cast<std::uint64_t>(st.st_size) <= maxBytes) {
        std::string text;
        char buf[4096];
        bool ok = true;
        while (true) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || text.size() + static_cast<std::size_t>(n) > maxBytes) ok = false;
            if (n <= 0 || !ok) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        if (ok) out = std::move(text);
    }
    close(fd);
    return out;
}

ExclusiveFileLock::~ExclusiveFileLock() { release(); }

ExclusiveFileLock::Result ExclusiveFileLock::tryAcquire(const std::string& path) {
    release();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Result::Failed;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Result::Failed;
    }
    int r;
    do r = flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? Result::Busy : Result::Failed;
    }
    m_handle = fd;
    return Result::Acquired;
}

void ExclusiveFileLock::release() {
    if (m_handle == kNoHandle) return;
    close(static_cast<int>(m_handle));  // drops the lock
    m_handle = kNoHandle;
}

void setWriteFaultHookForTests(WriteFaultHook hook) {
    std::lock_guard guard(g_hookLock);
    g_hook = std::move(hook);
}

void setBeforeRenameHookForTests(BeforeRenameHook hook) {
    std::lock_guard guard(g_hookLock);
    g_beforeRename = std::move(hook);
}

}  // namespace norvela::platform
