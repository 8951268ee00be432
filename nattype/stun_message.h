// STUN messages (RFC 5389) as bytes: the Binding request a client sends, with the
// CHANGE-REQUEST of RFC 5780, and the Binding responses a server sends, with the address
// attributes the NAT tests read (XOR-MAPPED-ADDRESS, MAPPED-ADDRESS, OTHER-ADDRESS,
// RESPONSE-ORIGIN). The reader takes any bytes: whatever a line or a stranger sends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvela::nattype {

using Bytes = std::vector<std::uint8_t>;
using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;

inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kChangeRequest = 0x0003;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kResponseOrigin = 0x802B;
inline constexpr std::uint16_t kOtherAddress = 0x802C;

// IPv4 address and port in host order.
struct StunAddress {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool operator==(const StunAddress&) const = default;
};

std::string describe(StunAddress a);

struct StunMessage {
    std::uint16_t type = 0;
    TransactionId id{};
    std::optional<StunAddress> mapped;          // MAPPED-ADDRESS
    std::optional<StunAddress> xorMapped;       // XOR-MAPPED-ADDRESS
    std::optional<StunAddress> otherAddress;    // OTHER-ADDRESS
    std::optional<StunAddress> responseOrigin;  // RESPONSE-ORIGIN
    bool changeIp = false;                      // CHANGE-REQUEST flags
    bool changePort = false;
    std::optional<int> errorCode;               // ERROR-CODE: class * 100 + number
    // Comprehension-required attributes (type below 0x8000) this reader does not know:
    // a server answers a request carrying any with 420.
    std::vector<std::uint16_t> unknownRequired;

    // The reflexive address a response names: XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS.
    std::optional<StunAddress> reflexive() const { return xorMapped ? xorMapped : mapped; }
};

// A fresh transaction id from the system's random source.
TransactionId newTransactionId();

Bytes bindingRequest(const TransactionId& id, bool changeIp = false, bool changePort = false);
// A success response: XOR-MAPPED-ADDRESS and MAPPED-ADDRESS of `source`, OTHER-ADDRESS when
// the server has one, RESPONSE-ORIGIN the address it answers from.
Bytes bindingSuccess(const TransactionId& id, StunAddress source, std::optional<StunAddress> other,
                     StunAddress origin);
// An error response (400 bad request, 420 unknown attribute with the attributes named).
Bytes bindingError(const TransactionId& id, int code, const std::vector<std::uint16_t>& unknown = {});

// nullopt for anything that is not one well-formed STUN message: fewer than 20 bytes, the
// top bits set, no magic cookie, a length that is not the datagram's or not a multiple of
// 4, an attribute running past the end, or a known attribute of the wrong size. IPv6
// addresses are read as absent (the tests speak IPv4).
std::optional<StunMessage> parseStun(const std::uint8_t* data, std::size_t size);

}  // namespace norvela::nattype
