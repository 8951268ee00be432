// UDP sockets: bound on loopback (127.0.0.1) for the engine channel, or on any local
// address for a line's UDP association; send, receive with a time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace norvela::platform {

struct UdpAddress {
    std::uint32_t ipv4 = 0x7F000001;  // host byte order
    std::uint16_t port = 0;

    static UdpAddress loopback(std::uint16_t port) { return {0x7F000001, port}; }
    bool operator==(const UdpAddress&) const = default;
};

class UdpSocket {
public:
    // Creates the socket; valid() tells whether the system gave one.
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool valid() const;
    // The system's socket (a descriptor or a SOCKET), for checks such as its inheritance.
    std::uintptr_t nativeHandle() const;
    // Binds to 127.0.0.1:port; port 0 takes a free port (see localPort).
    bool bindLoopback(std::uint16_t port);
    // Binds to address:port (address 0: every local address; port 0: a free port).
    bool bind(const UdpAddress& address);
    // The bound port, 0 when not bound yet.
    std::uint16_t localPort() const;
    // Receive time-out in milliseconds; 0 blocks without limit.
    bool setReceiveTimeout(int milliseconds);

    // Bytes sent, or -1.
    int sendTo(const void* data, std::size_t size, const UdpAddress& to);
    // Receives one datagram. Returns its full length (which may exceed capacity; then only
    // capacity bytes were stored), 0 for an empty datagram, -1 on a time-out or an error.
    int receiveFrom(void* buffer, std::size_t capacity, UdpAddress* from = nullptr);

    // Makes a receive blocked in another thread return at once (a reader then looks at its
    // own stop flag), so a reader needs no receive time-out to notice the end; the socket
    // is unusable afterwards. Safe to call from any thread.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Whether the loopback UDP socket that sends from `port` (bound to 127.0.0.1 or to every
// address at that port) belongs to this process's user or to the administrator: the
// engine and the client take commands and reports only from such a socket, never from a
// program of another local user. *socketId (when given) receives the socket's identity, so
// a caller can tell the socket it trusted from a later one on the same port. false when no
// such socket is found, or sockets of several owners share the port.
bool loopbackSenderTrusted(std::uint16_t port, std::uint64_t* socketId = nullptr);

}  // namespace norvela::platform
