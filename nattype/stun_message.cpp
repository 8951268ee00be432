// STUN messages as bytes.
#include "nattype/stun_message.h"

#include <random>

namespace norvela::nattype {

namespace {

// Builds STUN messages into a byte vector and parses received bytes back into a StunMessage. The
// three builders share one order: header() writes the fixed 20 bytes with a zero length,
// attributes are appended, and finish() fills in the length once the size is final. Integers are
// written and read byte by byte, high byte first, so the host's own byte order does not matter.
// parseStun checks the header, then walks the attributes, and hands a value on only after its
// bounds are known.
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Each byte is widened to unsigned before its shift: as a promoted int, a first byte of 0x80 or
// more shifted by 24 would run into the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

Bytes header(std::uint16_t type, const TransactionId& id) {
    Bytes out;
    out.reserve(kHeaderSize + 64);
    put16(out, type);
    put16(out, 0);  // length, set by finish()
    put32(out, kMagicCookie);
    out.insert(out.end(), id.begin(), id.end());
    return out;
}

void finish(Bytes& out) {
    // Counts only what follows the header: a request with CHANGE-REQUEST is 28 bytes long and
    // stores 8. It must run after the last append, on a buffer begun by header().
    const auto length = static_cast<std::uint16_t>(out.size() - kHeaderSize);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
}

void putAddress(Bytes& out, std::uint16_t type, StunAddress a, bool xored) {
    put16(out, type);
    put16(out, 8);
    out.push_back(0);
    out.push_back(0x01);  // IPv4
    // The port is xored with the cookie's upper half, 0x2112. Xor undoes itself, so readAddress
    // applies the same two operations to get the values back.
    put16(out, xored ? static_cast<std::uint16_t>(a.port ^ (kMagicCookie >> 16)) : a.port);
    put32(out, xored ? a.address ^ kMagicCookie : a.address);
}

// An address attribute's value; nullopt (with ok cleared) when malformed, nullopt with ok
// kept for an IPv6 address.
std::optional<StunAddress> readAddress(const std::uint8_t* v, std::size_t length, bool xored, bool& ok) {
    // Checked before v is touched, since a zero-length attribute at the end of a message has no
    // family byte to read.
    if (length < 4) {
        ok = false;
        return std::nullopt;
    }
    const std::uint8_t family = v[1];
    if (family == 0x02) {
        if (length != 20) ok = false;
        return std::nullopt;
    }
    if (family != 0x01 || length != 8) {
        ok = false;
        return std::nullopt;
    }
    StunAddress a{get32(v + 4), get16(v + 2)};
    if (xored) {
        a.port = static_cast<std::uint16_t>(a.port ^ (kMagicCookie >> 16));
        a.address ^= kMagicCookie;
    }
    return a;
}

}  // namespace

std::string describe(StunAddress a) {
    return std::to_string(a.address >> 24) + "." + std::to_string(a.address >> 16 & 0xff) + "." +
           std::to_string(a.address >> 8 & 0xff) + "." + std::to_string(a.address & 0xff) + ":" +
           std::to_string(a.port);
}

TransactionId newTransactionId() {
    static thread_local std::random_device source;
    TransactionId id;
    // Three 32-bit draws fill the 12 bytes; the inner loop writes four at a time, so the id size
    // must stay a multiple of 4.
    for (std::size_t i = 0; i < id.size(); i += 4) {
        const std::uint32_t r = source();
        for (std::size_t j = 0; j < 4; ++j) id[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
    return id;
}

Bytes bindingRequest(const TransactionId& id, bool changeIp, bool changePort) {
    Bytes out = header(kBindingRequest, id);
    if (changeIp || changePort) {
        put16(out, kChangeRequest);
        put16(out, 4);
        put32(out, (changeIp ? 0x4u : 0u) | (changePort ? 0x2u : 0u));
    }
    finish(out);
    return out;
}

Bytes bindingSuccess(const TransactionId& id, StunAddress source, std::optional<StunAddress> other, StunAddress origin) {
    Bytes out = header(kBindingSuccess, id);
    putAddress(out, kXorMappedAddress, source, true);
    putAddress(out, kMappedAddress, source, false);
    if (other) putAddress(out, kOtherAddress, *other, false);
    putAddress(out, kResponseOrigin, origin, false);
    finish(out);
    return out;
}

Bytes bindingError(const TransactionId& id, int code, const std::vector<std::uint16_t>& unknown) {
    Bytes out = header(kBindingError, id);
    const std::string reason = code == 420 ? "Unknown Attribute" : "Bad Request";
    put16(out, kErrorCode);
    // The stated length leaves out the padding: for 420 it is 4 + 17 = 21, and three zero bytes
    // follow to reach the next multiple of 4.
    put16(out, static_cast<std::uint16_t>(4 + reason.size()));
    put16(out, 0);
    // The code travels as hundreds and remainder, so 420 becomes 4 and 20.
    out.push_back(static_cast<std::uint8_t>(code / 100));
    out.push_back(static_cast<std::uint8_t>(code % 100));
    out.insert(out.end(), reason.begin(), reason.end());
    while (out.size() % 4) out.push_back(0);
    if (!unknown.empty()) {
        put16(out, kUnknownAttributes);
        put16(out, static_cast<std::uint16_t>(2 * unknown.size()));
        for (const auto t : unknown) put16(out, t);
        while (out.size() % 4) out.push_back(0);
    }
    finish(out);
    return out;
}

std::optional<StunMessage> parseStun(const std::uint8_t* data, std::size_t size) {
    if (size < kHeaderSize || (data[0] & 0xC0) != 0) return std::nullopt;
    const std::size_t length = get16(data + 2);
    // The length must match the datagram exactly, so trailing bytes are refused and the loop below
    // can use size as the end of the attributes.
    if (length % 4 != 0 || length != size - kHeaderSize || get32(data + 4) != kMagicCookie) return std::nullopt;
    StunMessage m;
    m.type = get16(data);
    std::copy(data + 8, data + kHeaderSize, m.id.begin());
    std::size_t at = kHeaderSize;
    bool ok = true;
    while (at < size) {
        if (size - at < 4) return std::nullopt;
        const std::uint16_t type = get16(data + at);
        const std::size_t valueLength = get16(data + at + 2);
        // Rounds up to a multiple of 4, so a stated length of 21 takes up 24 bytes.
        const std::size_t padded = (valueLength + 3) & ~std::size_t{3};
        at += 4;
        // at never exceeds size here, so the subtraction cannot wrap. Testing the padded length
        // also keeps the later step within the message.
        if (padded > size - at) return std::nullopt;
        const std::uint8_t* v = data + at;
        switch (type) {
        case kMappedAddress:
            m.mapped = readAddress(v, valueLength, false, ok);
            break;
        case kXorMappedAddress:
            m.xorMapped = readAddress(v, valueLength, true, ok);
            break;
        case kOtherAddress:
            m.otherAddress = readAddress(v, valueLength, false, ok);
            break;
        case kResponseOrigin:
            m.responseOrigin = readAddress(v, valueLength, false, ok);
            break;
        case kChangeRequest:
            if (valueLength != 4) return std::nullopt;
            m.changeIp = (v[3] & 0x4) != 0;
            m.changePort = (v[3] & 0x2) != 0;
            break;
        case kErrorCode:
            // Limits the result to 300 through 699.
            if (valueLength < 4 || v[2] < 3 || v[2] > 6 || v[3] > 99) return std::nullopt;
            m.errorCode = v[2] * 100 + v[3];
            break;
        // UNKNOWN-ATTRIBUTES lies below 0x8000, so without its case the default branch would list
        // it as unknown and required.
        case kUnknownAttributes:
        case kSoftware:
        case kFingerprint:
            break;
        default:
            if (type < 0x8000) m.unknownRequired.push_back(type);
            break;
        }
        // An empty optional alone is ambiguous, as IPv6 gives one too; only ok tells a malformed
        // address apart.
        if (!ok) return std::nullopt;
        at += padded;
    }
    return m;
}

}  // namespace norvela::nattype
