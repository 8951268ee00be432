// Loopback UDP sockets on Winsock (started by the network library's global init).
#include "platform/udp_socket.h"

#include "platform/win32_handles.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>

namespace norvela::platform {

struct UdpSocket::Impl {
    std::atomic<SOCKET> sock{INVALID_SOCKET};
};

namespace {

sockaddr_in toSockaddr(const UdpAddress& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address.ipv4);
    sa.sin_port = htons(address.port);
    return sa;
}

}  // namespace

UdpSocket::UdpSocket() : m_impl(std::make_unique<Impl>()) {
    m_impl->sock = openPrivateSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

UdpSocket::~UdpSocket() {
    const SOCKET s = m_impl->sock.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::closesocket(s);
}

bool UdpSocket::valid() const { return m_impl->sock != INVALID_SOCKET; }

std::uintptr_t UdpSocket::nativeHandle() const { return static_cast<std::uintptr_t>(m_impl->sock.load()); }

bool UdpSocket::bindLoopback(std::uint16_t port) {
    if (!valid()) return false;
    const sockaddr_in sa = toSockaddr(UdpAddress::loopback(port));
    return ::bind(m_impl->sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool UdpSocket::bind(const UdpAddress& address) {
    if (!valid()) return false;
    const sockaddr_in sa = toSockaddr(address);
    return ::bind(m_impl->sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

std::uint16_t UdpSocket::localPort() const {
    if (!valid()) return 0;
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(m_impl->sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

bool UdpSocket::setReceiveTimeout(int milliseconds) {
    if (!valid()) return false;
    const DWORD ms = static_cast<DWORD>(milliseconds);
    return ::setsockopt(m_impl->sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

int UdpSocket::sendTo(const void* data, std::size_t size, const UdpAddress& to) {
    if (!valid()) return -1;
    const sockaddr_in sa = toSockaddr(to);
    const int n = ::sendto(m_impl->sock, static_cast<const char*>(data), static_cast<int>(size), 0,
                           reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return n == SOCKET_ERROR ? -1 : n;
}

int UdpSocket::receiveFrom(void* buffer, std::size_t capacity, UdpAddress* from) {
    if (!valid()) return -1;
    sockaddr_in sa{};
    int len = sizeof sa;
    const int n = ::recvfrom(m_impl->sock, static_cast<char*>(buffer), static_cast<int>(capacity), 0,
                             reinterpret_cast<sockaddr*>(&sa), &len);
    if (n == SOCKET_ERROR) {
        // An oversized datagram: report a length beyond the buffer so callers drop it.
        if (::WSAGetLastError() != WSAEMSGSIZE) return -1;
        if (from) {
            from->ipv4 = ntohl(sa.sin_addr.s_addr);
            from->port = ntohs(sa.sin_port);
        }
        return static_cast<int>(capacity) + 1;
    }
    if (from) {
        from->ipv4 = ntohl(sa.sin_addr.s_addr);
        from->port = ntohs(sa.sin_port);
    }
    return n;
}

void UdpSocket::shutdown() {
    const SOCKET s = m_impl->sock.load();
    if (s == INVALID_SOCKET) return;
    // Winsock does not end a receive that is already blocked when the socket is shut
    // down; an empty datagram to the socket's own loopback port does.
    if (const std::uint16_t port = localPort(); port != 0) {
        const SOCKET waker = openPrivateSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (waker != INVALID_SOCKET) {
            const sockaddr_in sa = toSockaddr(UdpAddress::loopback(port));
            ::sendto(waker, "", 0, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
            ::closesocket(waker);
        }
    }
    ::shutdown(s, SD_BOTH);
}

// Not built yet on Windows: the owner there is a pid (GetExtendedUdpTable with
// UDP_TABLE_OWNER_PID) whose token user must be compared with this process's. Until then
// every loopback sender is taken, as before.
bool loopbackSenderTrusted(std::uint16_t port, std::uint64_t* socketId) {
    if (socketId) *socketId = port;
    return true;
}

}  // namespace norvela::platform
