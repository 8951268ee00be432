// Linux side of the safe file replacement: mkstemp in the target's folder, fsync,
// rename(2), which replaces the old name atomically.
#include "platform/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace norvela::platform {
namespace {

std::mutex g_hookLock;  // guards g_hook
WriteFaultHook g_hook;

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

}  // namespace

bool replaceFileContent(const std::string& path, std::string_view content) {
    std::string tmpl = path + ".XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) return false;
    // mkstemp creates 0600; keep the old file's mode, or what a plain fopen would give.
    struct stat old{};
    fchmod(fd, stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
    const bool written = writeAll(fd, content) && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(tmpl.c_str(), path.c_str()) != 0) {
        unlink(tmpl.c_str());
        return false;
    }
    return true;
}

void setWriteFaultHookForTests(WriteFaultHook hook) {
    std::lock_guard guard(g_hookLock);
    g_hook = std::move(hook);
}

}  // namespace norvela::platform
