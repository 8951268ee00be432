// SOCKS5 messages as bytes.
#include "proxyengine/relay/socks5.h"

#include <algorithm>

namespace norvela::proxyengine::socks5 {

namespace {

// Builds and reads the SOCKS5 messages as plain byte buffers; nothing here touches a socket or
// keeps state between calls. Builders start with the fixed bytes of a message and let the endpoint
// writers append address type, address and port, high byte first. Parsers check size and fixed
// bytes before reading further and hand back an empty result for input that does not fit. A reply
// is read in two steps: its head gives the total length, then the whole is parsed.
void putEndpoint(Bytes& out, Endpoint e) {
    out.push_back(0x01);  // IPv4
    // The shift is signed because the loop ends when it drops to -8; 0x0A000001 goes out as 10, 0,
    // 0, 1.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(e.address >> shift));
    out.push_back(static_cast<std::uint8_t>(e.port >> 8));
    out.push_back(static_cast<std::uint8_t>(e.port));
}

void putEndpoint6(Bytes& out, const Endpoint6& e) {
    out.push_back(0x04);  // IPv6
    out.insert(out.end(), e.address.begin(), e.address.end());
    out.push_back(static_cast<std::uint8_t>(e.port >> 8));
    out.push_back(static_cast<std::uint8_t>(e.port));
}

// Needs 6 readable bytes at p. The casts come before the shifts because a first octet of 128 or
// more, shifted by 24 as an int, would reach the sign bit. Port bytes 0x1F 0x90 give 8080.
Endpoint readIpv4(const std::uint8_t* p) {
    return {static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                static_cast<std::uint32_t>(p[2]) << 8 | p[3],
            static_cast<std::uint16_t>(p[4] << 8 | p[5])};
}

// Length of an address field (type byte included, port included) or 0 when unknown.
std::size_t addressLength(const std::uint8_t* p, std::size_t size) {
    if (size < 1) return 0;
    switch (p[0]) {
    case 0x01:
        return 1 + 4 + 2;
    case 0x04:
        return 1 + 16 + 2;
    case 0x03:
        // A domain carries its own length in the second byte: 9 characters take 1 + 1 + 9 + 2 = 13
        // bytes.
        return size < 2 ? 0 : 1 + 1 + p[1] + 2;
    default:
        return 0;
    }
}

}  // namespace

Bytes greeting(bool withAccount) {
    // The second byte counts the methods that follow, so it must change along with the list.
    if (withAccount) return {0x05, 0x02, kNoAuth, kUserPass};
    return {0x05, 0x01, kNoAuth};
}

std::optional<std::uint8_t> parseMethodChoice(const std::uint8_t* data, std::size_t size) {
    if (size != 2 || data[0] != 0x05) return std::nullopt;
    return data[1];
}

Bytes userPassRequest(std::string_view user, std::string_view password) {
    // Each length travels in one byte; a 256-byte name would be cast to length 0 and the rest
    // misread.
    if (user.size() > 255 || password.size() > 255) return {};
    Bytes out{0x01, static_cast<std::uint8_t>(user.size())};
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(static_cast<std::uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

bool parseUserPassReply(const std::uint8_t* data, std::size_t size) {
    return size == 2 && data[0] == 0x01 && data[1] == 0x00;
}

Bytes request(std::uint8_t command, Endpoint destination) {
    Bytes out{0x05, command, 0x00};
    putEndpoint(out, destination);
    return out;
}

Bytes request6(std::uint8_t command, const Endpoint6& destination) {
    Bytes out{0x05, command, 0x00};
    putEndpoint6(out, destination);
    return out;
}

std::optional<std::size_t> replyLength(const std::uint8_t* head, std::size_t size) {
    // Five bytes reach the domain length at index 4, so every address type can be measured from
    // the same head.
    if (size < 5 || head[0] != 0x05) return std::nullopt;
    // Address type at 3; for a domain its length byte is at 4.
    const std::size_t address = addressLength(head + 3, size - 3);
    if (address == 0) return std::nullopt;
    // The 3 bytes are version, code and reserved: an IPv4 reply is 3 + 7 = 10 long, an IPv6 one
    // 22.
    return 3 + address;
}

std::optional<Reply> parseReply(const std::uint8_t* data, std::size_t size) {
    const auto length = replyLength(data, size);
    // An exact match keeps the reads below in bounds and refuses trailing bytes. A bound address
    // that is IPv6 or a domain still yields the code, with boundIsIpv4 left false.
    if (!length || size != *length) return std::nullopt;
    Reply r;
    r.code = data[1];
    if (data[3] == 0x01) {
        r.bound = readIpv4(data + 4);
        r.boundIsIpv4 = true;
    }
    return r;
}

Refusal classifyReply(std::uint8_t code) {
    switch (code) {
    case 0x00:
        return Refusal::None;
    case 0x03:  // network unreachable
    case 0x04:  // host unreachable
    case 0x05:  // connection refused
    case 0x06:  // TTL expired
        return Refusal::Destination;
    default:  // 0x01 general failure, 0x02 not allowed, 0x07 command, 0x08 address type, others
        return Refusal::Line;
    }
}

Bytes udpDatagram(Endpoint destination, const std::uint8_t* payload, std::size_t size) {
    Bytes out{0x00, 0x00, 0x00};
    // 10 is the whole IPv4 header: 3 leading zeros, type, 4 address bytes, 2 port bytes. With IPv6
    // it is 22.
    out.reserve(10 + size);
    putEndpoint(out, destination);
    out.insert(out.end(), payload, payload + size);
    return out;
}

Bytes udpDatagram6(const Endpoint6& destination, const std::uint8_t* payload, std::size_t size) {
    Bytes out{0x00, 0x00, 0x00};
    out.reserve(22 + size);
    putEndpoint6(out, destination);
    out.insert(out.end(), payload, payload + size);
    return out;
}

std::optional<UdpPacket> parseUdpDatagram(const std::uint8_t* data, std::size_t size) {
    // 10 is the smallest header accepted, so data[3] and the IPv4 fields are readable; a datagram
    // of exactly 10 bytes has an empty payload.
    if (size < 10 || data[0] != 0 || data[1] != 0 || data[2] != 0) return std::nullopt;  // fragments too
    if (data[3] == 0x04) {
        if (size < 22) return std::nullopt;
        UdpPacket p;
        p.sourceIsIpv6 = true;
        std::copy(data + 4, data + 20, p.source6.address.begin());
        p.source6.port = static_cast<std::uint16_t>(data[20] << 8 | data[21]);
        p.payloadOffset = 22;
        return p;
    }
    if (data[3] != 0x01) return std::nullopt;
    // Filled by position, so source and payloadOffset must stay the first two fields of UdpPacket.
    return UdpPacket{readIpv4(data + 4), 10};
}

std::string describe(Endpoint e) {
    return std::to_string(e.address >> 24) + "." + std::to_string(e.address >> 16 & 0xff) + "." +
           std::to_string(e.address >> 8 & 0xff) + "." + std::to_string(e.address & 0xff) + ":" +
           std::to_string(e.port);
}

}  // namespace norvela::proxyengine::socks5
