// A small loopback UDP socket (POSIX) for the stand-in engine and its tests. The engine
// is a development tool for Linux; the client's sockets live behind the platform seam.
#pragma once

#include <cstddef>
#include <cstdint>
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
    UdpEndpoint(UdpEndpoint&& other) noexcept;
    UdpEndpoint& operator=(UdpEndpoint&& other) noexcept;
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    // Binds to 127.0.0.1:port (0 picks a free port). false when the port is taken.
    bool bindLoopback(std::uint16_t port);
    bool valid() const { return m_fd >= 0; }
    std::uint16_t localPort() const;

    bool sendTo(std::uint16_t port, std::string_view data, std::uint32_t address = kLoopbackAddress);
    // Waits up to timeoutMs (negative: forever) for one datagram; nullopt on time-out or error.
    std::optional<Datagram> receive(int timeoutMs, std::size_t maxBytes = 65536);
    // Drops whatever is waiting.
    void drain();
    void close();

private:
    int m_fd = -1;
};

}  // namespace norvela::proxyengine
