// Descriptors the relay owns outright: one socket or pipe end closed with its holder, and
// the pipe a flow's direction splices through.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace norvela::proxyengine::relay {

// A descriptor its holder owns: closed when the holder goes, on every way out of a
// coroutine (an error, an exception, or its frame destroyed while it waits). A negative
// value holds none; where a maker reports why it failed it is that -errno.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : m_fd(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(OwnedFd&& other) noexcept : m_fd(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Hands the descriptor on (to a socket that now owns it).
    int release() { return std::exchange(m_fd, -1); }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// A pipe for splicing one direction of a flow; both ends owned.
struct SplicePipe {
    OwnedFd read, write;
    static std::optional<SplicePipe> open() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
        return SplicePipe{OwnedFd(ends[0]), OwnedFd(ends[1])};
    }
};

}  // namespace norvela::proxyengine::relay
