// The SOCKS5 messages the relay speaks to a line (RFC 1928, and RFC 1929 for the account):
// built and read here as bytes, so the relay's sockets only move them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvela::proxyengine::socks5 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kNoAuth = 0x00;
inline constexpr std::uint8_t kUserPass = 0x02;
inline constexpr std::uint8_t kNoAcceptable = 0xff;
inline constexpr std::uint8_t kConnect = 0x01;
inline constexpr std::uint8_t kUdpAssociate = 0x03;

// IPv4 address and port in host order.
struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

// IPv6 address (network order bytes) and port in host order (address type 4).
struct Endpoint6 {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const Endpoint6&) const = default;
};

// Reply codes that say the line itself cannot carry the address type (RFC 1928, section 6).
inline constexpr std::uint8_t kAddressTypeNotSupported = 0x08;
inline constexpr std::uint8_t kNetworkUnreachable = 0x03;

// Offers no authentication, and username/password too when there is an account.
Bytes greeting(bool withAccount);
// The method the server picked; nullopt for a malformed answer (2 bytes expected).
std::optional<std::uint8_t> parseMethodChoice(const std::uint8_t* data, std::size_t size);
// Empty when the name or password cannot be sent (longer than 255 bytes).
Bytes userPassRequest(std::string_view user, std::string_view password);
// true when the server accepted the account (2 bytes, status 0).
bool parseUserPassReply(const std::uint8_t* data, std::size_t size);

Bytes request(std::uint8_t command, Endpoint destination);
Bytes request6(std::uint8_t command, const Endpoint6& destination);

// The server's reply to a request, read in two steps: its fixed head (the first 5 bytes)
// tells how long the whole is; the whole gives the code and the bound address.
struct Reply {
    std::uint8_t code = 0xff;  // 0: succeeded
    Endpoint bound;            // only when the server gave an IPv4 address
    bool boundIsIpv4 = false;
};
// Whose fault a refusal is. The destination's (network or host unreachable, connection
// refused, TTL expired): the line works and the program hears the refusal. The line's (a
// general failure, not allowed by its rules, a command or address type it does not
// support, any code it should not send): the line cannot carry this kind of traffic.
enum class Refusal { None, Destination, Line };
Refusal classifyReply(std::uint8_t code);

// Total reply length from the first 5 bytes; nullopt when the head is not a SOCKS5 reply.
std::optional<std::size_t> replyLength(const std::uint8_t* head, std::size_t size);
std::optional<Reply> parseReply(const std::uint8_t* data, std::size_t size);

// A datagram of a UDP association: header then payload.
Bytes udpDatagram(Endpoint destination, const std::uint8_t* payload, std::size_t size);
Bytes udpDatagram6(const Endpoint6& destination, const std::uint8_t* payload, std::size_t size);
struct UdpPacket {
    Endpoint source;   // when the source is IPv4
    std::size_t payloadOffset = 0;
    bool sourceIsIpv6 = false;
    Endpoint6 source6;  // when it is IPv6
};
// nullopt for fragments, domain names and damaged headers.
std::optional<UdpPacket> parseUdpDatagram(const std::uint8_t* data, std::size_t size);

std::string describe(Endpoint e);

}  // namespace norvela::proxyengine::socks5
