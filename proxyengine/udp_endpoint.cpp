// Loopback UDP on the platform's socket.
#include "proxyengine/udp_endpoint.h"

#include <algorithm>

namespace norvela::proxyengine {

// Sends and receives single datagrams through an owned platform socket, with a time-out set anew
// for each receive. close() drops the socket for good, after which the calls fail softly: false,
// port 0 or no datagram.
UdpEndpoint::UdpEndpoint() : m_socket(std::make_unique<platform::UdpSocket>()) {}

UdpEndpoint::~UdpEndpoint() = default;

void UdpEndpoint::close() { m_socket.reset(); }

bool UdpEndpoint::bindLoopback(std::uint16_t port) { return valid() && m_socket->bindLoopback(port); }

std::uint16_t UdpEndpoint::localPort() const { return valid() ? m_socket->localPort() : 0; }

bool UdpEndpoint::sendTo(std::uint16_t port, std::string_view data, std::uint32_t address) {
    if (!valid()) return false;
    return m_socket->sendTo(data.data(), data.size(), platform::UdpAddress{address, port}) ==
           static_cast<int>(data.size());
}

std::optional<Datagram> UdpEndpoint::receive(int timeoutMs, std::size_t maxBytes) {
    if (!valid()) return std::nullopt;
    // The platform's time-out 0 means "no limit"; a wait of 0 here means "what is there".
    if (!m_socket->setReceiveTimeout(timeoutMs < 0 ? 0 : std::max(timeoutMs, 1))) return std::nullopt;
    Datagram d;
    d.data.resize(std::max<std::size_t>(maxBytes, 1));
    platform::UdpAddress from;
    const int n = m_socket->receiveFrom(d.data.data(), d.data.size(), &from);
    if (n < 0) return std::nullopt;
    // The socket reports the full length even when the buffer was smaller: n = 100 with a limit of
    // 10 keeps 10 bytes and sets truncated.
    if (static_cast<std::size_t>(n) > d.data.size()) {
        d.truncated = true;
    } else {
        d.data.resize(static_cast<std::size_t>(n));
    }
    d.fromAddress = from.ipv4;
    d.fromPort = from.port;
    return d;
}

void UdpEndpoint::drain() {
    // One byte of room is enough to discard a datagram; the loop ends at the first time-out or
    // error.
    while (receive(0, 1)) {
    }
}

}  // namespace norvela::proxyengine
