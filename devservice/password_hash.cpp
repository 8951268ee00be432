// Password hashing and the random texts (salts, session ids, cookies) of the development service.
#include "devservice/password_hash.h"

#include "common/md5.h"

#include <array>
#include <random>

namespace norvela::devservice {
namespace {

// Turns passwords into stored digests and makes random hex texts. The PBKDF2 routine is a loop
// around the HMAC routine, which in turn runs raw MD5 twice, so the inner layers pass 16 raw bytes
// along and hex is written only at the very end. The one piece of shared state is a test hook held
// in a function-local static, read at the start of each password hash.
std::string digestBytes(std::string_view data) {
    const auto d = md5Digest(data);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

}  // namespace

std::string hmacMd5(std::string_view key, std::string_view message) {
    std::string k(key);
    // A key longer than 64 bytes, MD5's block size, is replaced by its 16-byte digest; the resize
    // then pads with zeros. An 80-byte key becomes 16 digest bytes and 48 zeros.
    if (k.size() > 64) k = digestBytes(k);
    k.resize(64, '\0');
    std::string inner(64, '\0');
    std::string outer(64, '\0');
    for (int i = 0; i < 64; ++i) {
        inner[i] = static_cast<char>(k[i] ^ 0x36);
        outer[i] = static_cast<char>(k[i] ^ 0x5c);
    }
    inner.append(message);
    outer.append(digestBytes(inner));
    return digestBytes(outer);
}

namespace {
std::function<void()>& hashHook() {
    static std::function<void()> hook;  // set by tests before any request runs
    return hook;
}
}  // namespace

void setHashHookForTests(std::function<void()> hook) { hashHook() = std::move(hook); }

std::string pbkdf2Md5Hex(std::string_view password, std::string_view salt, int iterations) {
    if (const auto& hook = hashHook(); hook) hook();
    std::string first(salt);
    // PBKDF2 appends the block number as four big-endian bytes, here block 1. The explicit length
    // is needed because the literal starts with NUL bytes.
    first.append("\x00\x00\x00\x01", 4);
    std::string u = hmacMd5(password, first);
    std::string t = u;
    // The first HMAC already counts as one iteration, so the loop starts at 1. Each round feeds on
    // the raw bytes of the previous one and is XORed into t.
    for (int i = 1; i < iterations; ++i) {
        u = hmacMd5(password, u);
        for (std::size_t j = 0; j < t.size(); ++j) t[j] = static_cast<char>(t[j] ^ u[j]);
    }
    return toHex(t);
}

std::string randomHex(std::size_t bytes) {
    std::random_device device;
    std::string raw;
    raw.reserve(bytes);
    while (raw.size() < bytes) {
        const unsigned int word = device();
        // Takes up to four bytes from each word, low byte first. For 6 bytes, the second word
        // gives only two.
        for (int i = 0; i < 4 && raw.size() < bytes; ++i) raw.push_back(static_cast<char>((word >> (8 * i)) & 0xff));
    }
    return toHex(raw);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // The loop indexes b by a's length, so unequal lengths have to leave here.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace norvela::devservice
