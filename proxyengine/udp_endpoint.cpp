// POSIX loopback UDP.
#include "proxyengine/udp_endpoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace norvela::proxyengine {

UdpEndpoint::UdpEndpoint() { m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

UdpEndpoint::~UdpEndpoint() { close(); }

UdpEndpoint::UdpEndpoint(UdpEndpoint&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

UdpEndpoint& UdpEndpoint::operator=(UdpEndpoint&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void UdpEndpoint::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool UdpEndpoint::bindLoopback(std::uint16_t port) {
    if (m_fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(kLoopbackAddress);
    return ::bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::uint16_t UdpEndpoint::localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

bool UdpEndpoint::sendTo(std::uint16_t port, std::string_view data, std::uint32_t address) {
    if (m_fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    const ssize_t sent = ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return sent == static_cast<ssize_t>(data.size());
}

std::optional<Datagram> UdpEndpoint::receive(int timeoutMs, std::size_t maxBytes) {
    if (m_fd < 0) return std::nullopt;
    pollfd pfd{m_fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || !(pfd.revents & POLLIN)) return std::nullopt;
    Datagram d;
    d.data.resize(maxBytes);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(m_fd, d.data.data(), d.data.size(), MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) > maxBytes) {
        d.truncated = true;
    } else {
        d.data.resize(static_cast<std::size_t>(n));
    }
    d.fromAddress = ntohl(from.sin_addr.s_addr);
    d.fromPort = ntohs(from.sin_port);
    return d;
}

void UdpEndpoint::drain() {
    while (receive(0, 1)) {
    }
}

}  // namespace norvela::proxyengine
