// A client TCP connection with a time limit on every step, for short exchanges such as a
// line's SOCKS5 handshake; the connection is closed with the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace norvela::platform {

class TcpStream {
public:
    TcpStream();
    ~TcpStream();
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // Connects to ipv4:port (host byte order); false when refused, unreachable or not
    // established within timeoutMs.
    bool connect(std::uint32_t ipv4, std::uint16_t port, int timeoutMs);
    bool connected() const;
    // Sends every byte within timeoutMs.
    bool sendAll(const void* data, std::size_t size, int timeoutMs);
    // Receives exactly size bytes within timeoutMs; false when the peer closes first, on an
    // error or on the time-out.
    bool receiveExact(void* buffer, std::size_t size, int timeoutMs);
    // Whether the peer has closed or reset the connection (or it was never made); never waits.
    bool peerGone();
    // The local address of the connection (host byte order), 0 when not connected.
    std::uint32_t localAddress() const;
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace norvela::platform
