// A loopback UDP socket with a wait of its own per receive, for the engine and its
// tests; built on the platform's socket.
#pragma once

#include "platform/udp_socket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvela::proxyengine {

inline constexpr std::uint32_t kLoopbackAddress = 0x7f000001;  // 127.0.0.1, host order

struct Datagram {
    std::string data;
    std::uint32_t fromAddress = 0;  // host order
    std::uint16_t fromPort = 0;
    bool truncated = false;  // longer than the receive limit; data holds only its start
};

class UdpEndpoint {
public:
    UdpEndpoint();
    ~UdpEndpoint();
    UdpEndpoint(UdpEndpoint&& other) noexcept = default;
    UdpEndpoint& operator=(UdpEndpoint&& other) noexcept = default;
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    // Binds to 127.0.0.1:port (0 picks a free port). false when the port is taken.
    bool bindLoopback(std::uint16_t port);
    bool valid() const { return m_socket && m_socket->valid(); }
    std::uint16_t localPort() const;

    bool sendTo(std::uint16_t port, std::string_view data, std::uint32_t address = kLoopbackAddress);
    // Waits up to timeoutMs (at least 1 ms; negative: forever) for one datagram; nullopt on
    // time-out or error.
    std::optional<Datagram> receive(int timeoutMs, std::size_t maxBytes = 65536);
    // Drops whatever is waiting.
    void drain();
    void close();

private:
    std::unique_ptr<platform::UdpSocket> m_socket;
};

}  // namespace norvela::proxyengine
