// TCP client connections on POSIX: a non-blocking socket waited on with poll.
#include "platform/tcp_stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norvela::platform {

// Runs a TCP client connection with time limits over a non-blocking socket. Each transfer tries
// the system call first and polls only when the kernel says it would block, against one deadline
// fixed at the start of the call. connected becomes true only once the handshake has succeeded,
// and close resets it together with fd, so the other methods need to test just that flag.
struct TcpStream::Impl {
    int fd = -1;
    bool connected = false;
};

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, since poll takes a negative time-out as waiting for ever.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events until the deadline; false on the time-out or an error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, msLeft(deadline));
        // Errors and hang-ups also make poll return a positive count, so true means that the next
        // call will not block, not that it will succeed.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

TcpStream::TcpStream() : m_impl(std::make_unique<Impl>()) {}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
    if (m_impl->fd >= 0) ::close(m_impl->fd);
    // Resetting fd makes a second close harmless, including the one from the destructor.
    m_impl->fd = -1;
    m_impl->connected = false;
}

bool TcpStream::connected() const { return m_impl->connected; }

bool TcpStream::connect(std::uint32_t ipv4, std::uint16_t port, int timeoutMs) {
    // An existing connection is given up first, even if the new attempt then fails.
    close();
    if (port == 0) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    m_impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_impl->fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // ipv4 comes in host byte order: 0x7F000001 is 127.0.0.1.
    sa.sin_addr.s_addr = htonl(ipv4);
    sa.sin_port = htons(port);
    if (::connect(m_impl->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS || !waitFor(m_impl->fd, POLLOUT, deadline)) {
            close();
            return false;
        }
        int error = 0;
        socklen_t len = sizeof error;
        // A refused connection also ends the wait for POLLOUT; the pending socket error shows
        // whether the handshake worked.
        if (::getsockopt(m_impl->fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            close();
            return false;
        }
    }
    m_impl->connected = true;
    return true;
}

// After false, part of the data may already have gone out, and the caller is not told how much.
// The connection is not closed here. A size of 0 succeeds at once.
bool TcpStream::sendAll(const void* data, std::size_t size, int timeoutMs) {
    if (!m_impl->connected) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(m_impl->fd, p, size, MSG_NOSIGNAL);
        if (n > 0) {
            // send may accept fewer bytes than offered, so the loop moves on by what was taken.
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(m_impl->fd, POLLOUT, deadline)) continue;
        return false;
    }
    return true;
}

// On false, bytes already received have left the stream and sit in the buffer, so a retry from the
// beginning would be out of step with the sender.
bool TcpStream::receiveExact(void* buffer, std::size_t size, int timeoutMs) {
    if (!m_impl->connected) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::recv(m_impl->fd, p, size, 0);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;  // closed by the peer
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(m_impl->fd, POLLIN, deadline)) continue;
        return false;
    }
    return true;
}

bool TcpStream::peerGone() {
    if (!m_impl->connected) return true;
    pollfd p{m_impl->fd, POLLIN, 0};
    // The zero time-out makes this a mere glance; a quiet connection counts as still there.
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP)) return true;
    std::uint8_t byte;
    // MSG_PEEK leaves the byte for receiveExact. A result of 0 means the peer has ended its side
    // and no data is waiting.
    const ssize_t n = ::recv(m_impl->fd, &byte, 1, MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The address is in host byte order; 0 means not connected or not known.
std::uint32_t TcpStream::localAddress() const {
    if (!m_impl->connected) return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(m_impl->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohl(sa.sin_addr.s_addr);
}

}  // namespace norvela::platform
