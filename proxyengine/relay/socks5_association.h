// A SOCKS5 UDP association as a client opens one (RFC 1928 UDP ASSOCIATE, RFC 1929 for the
// account): the control connection, the line's relay endpoint and a UDP socket of its own,
// with every datagram wrapped and unwrapped in the SOCKS5 UDP header. Blocking, with a
// time limit on every step; for a client's short measurements, not for the relay.
#pragma once

#include "proxyengine/relay/socks5.h"
#include "platform/tcp_stream.h"
#include "platform/udp_socket.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvela::proxyengine::socks5 {

// "a.b.c.d" as an endpoint with the port given; nullopt for anything else.
std::optional<Endpoint> parseIpv4(std::string_view text, std::uint16_t port);

class UdpAssociation {
public:
    enum class Status {
        Open,
        Unreachable,   // no TCP connection to the line, or it ended or stalled mid-handshake
        AuthRefused,   // no acceptable method, or the account was refused
        UdpRefused,    // the line answered UDP ASSOCIATE with a failure code
        Damaged,       // the line's answer was not SOCKS5
    };

    struct Datagram {
        Endpoint source;  // as the line's header names it
        Bytes payload;
    };

    UdpAssociation() = default;
    UdpAssociation(const UdpAssociation&) = delete;
    UdpAssociation& operator=(const UdpAssociation&) = delete;

    // Opens the association within timeoutMs. An empty user offers no authentication only.
    Status open(Endpoint line, std::string_view user, std::string_view password, int timeoutMs);
    // The relay endpoint the line named (its own address when it named 0.0.0.0).
    Endpoint relay() const { return m_relay; }
    // The reply code of a refused UDP ASSOCIATE (0 otherwise).
    std::uint8_t replyCode() const { return m_replyCode; }

    // Sends payload to destination through the line.
    bool send(Endpoint destination, const std::uint8_t* payload, std::size_t size);
    // The next datagram from the line's relay endpoint within timeoutMs; datagrams from any
    // other sender and damaged headers are dropped. nullopt on the time-out.
    std::optional<Datagram> receive(int timeoutMs);
    // Whether the line closed the control connection (which ends the association).
    bool closed();

    // Bytes sent and received on the wire for this association (control connection and
    // datagrams, payload and headers, without IP and transport headers).
    std::uint64_t bytesSent() const { return m_sent; }
    std::uint64_t bytesReceived() const { return m_received; }

private:
    Status handshake(Endpoint line, std::string_view user, std::string_view password, int timeoutMs);

    platform::TcpStream m_control;
    platform::UdpSocket m_udp;
    Endpoint m_relay;
    std::uint8_t m_replyCode = 0;
    bool m_open = false;
    std::uint64_t m_sent = 0;
    std::uint64_t m_received = 0;
};

}  // namespace norvela::proxyengine::socks5
