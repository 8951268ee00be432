// TCP client connections on Winsock: a non-blocking socket waited on with select.
#include "platform/tcp_stream.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

namespace norvela::platform {

// sock is set before the handshake ends, so connected is kept apart from it; started records
// whether the destructor owes a WSACleanup.
struct TcpStream::Impl {
    SOCKET sock = INVALID_SOCKET;
    bool connected = false;
    bool started = false;
};

namespace {

using Clock = std::chrono::steady_clock;

long msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, which makes select poll once; a negative timeval would make it
    // fail.
    return left > 0 ? static_cast<long>(left) : 0;
}

// Waits until the socket is writable (write) or readable; false on the time-out or an error.
bool waitFor(SOCKET s, bool write, Clock::time_point deadline) {
    fd_set set, errors;
    FD_ZERO(&set);
    FD_ZERO(&errors);
    FD_SET(s, &set);
    FD_SET(s, &errors);
    const long left = msLeft(deadline);
    timeval tv{left / 1000, (left % 1000) * 1000};
    const int r = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &tv);
    // A failed connect shows up in errors, so it ends the wait early with false.
    return r > 0 && FD_ISSET(s, &set) && !FD_ISSET(s, &errors);
}

}  // namespace

TcpStream::TcpStream() : m_impl(std::make_unique<Impl>()) {
    // Winsock is started per object; the counts pair up, so this never ends it for others.
    WSADATA data;
    m_impl->started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

TcpStream::~TcpStream() {
    // The socket has to be closed before WSACleanup may end Winsock.
    close();
    if (m_impl->started) WSACleanup();
}

void TcpStream::close() {
    if (m_impl->sock != INVALID_SOCKET) ::closesocket(m_impl->sock);
    m_impl->sock = INVALID_SOCKET;
    m_impl->connected = false;
}

bool TcpStream::connected() const { return m_impl->connected; }

// Any earlier connection is dropped first, even when the new attempt then fails; ipv4 and port
// come in host byte order.
bool TcpStream::connect(std::uint32_t ipv4, std::uint16_t port, int timeoutMs) {
    close();
    if (port == 0 || !m_impl->started) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    m_impl->sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (m_impl->sock == INVALID_SOCKET) return false;
    u_long nonBlocking = 1;
    ioctlsocket(m_impl->sock, FIONBIO, &nonBlocking);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ipv4);
    sa.sin_port = htons(port);
    if (::connect(m_impl->sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // A non-blocking connect normally answers WSAEWOULDBLOCK while the handshake goes on; the
        // socket turns writable once it succeeds.
        if (WSAGetLastError() != WSAEWOULDBLOCK || !waitFor(m_impl->sock, true, deadline)) {
            close();
            return false;
        }
    }
    m_impl->connected = true;
    return true;
}

// timeoutMs covers the whole transfer, not each send. After false, part of the data may already
// have gone out, and the object still counts as connected.
bool TcpStream::sendAll(const void* data, std::size_t size, int timeoutMs) {
    if (!m_impl->connected) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // send may take fewer bytes than offered: of 1000 it may take 600, and the next round
        // offers the last 400.
        const int n = ::send(m_impl->sock, p, static_cast<int>(size), 0);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK && waitFor(m_impl->sock, true, deadline)) continue;
        return false;
    }
    return true;
}

bool TcpStream::receiveExact(void* buffer, std::size_t size, int timeoutMs) {
    if (!m_impl->connected) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
        const int n = ::recv(m_impl->sock, p, static_cast<int>(size), 0);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        // 0 means the peer has closed its sending side, so the remaining bytes cannot come; those
        // already read stay in buffer.
        if (n == 0) return false;
        if (WSAGetLastError() == WSAEWOULDBLOCK && waitFor(m_impl->sock, false, deadline)) continue;
        return false;
    }
    return true;
}

bool TcpStream::peerGone() {
    if (!m_impl->connected) return true;
    // With a deadline of now this only polls; a quiet open connection ends here as not gone.
    if (!waitFor(m_impl->sock, false, Clock::now())) return false;
    char byte;
    // MSG_PEEK leaves the byte queued, so the next receiveExact still gets it.
    const int n = ::recv(m_impl->sock, &byte, 1, MSG_PEEK);
    return n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
}

std::uint32_t TcpStream::localAddress() const {
    if (!m_impl->connected) return 0;
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(m_impl->sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohl(sa.sin_addr.s_addr);
}

}  // namespace norvela::platform
