// Straightforward RFC 1321 MD5; inputs here are short (headers, salts, stamps).
#include "common/md5.h"

#include <cstring>

namespace norvela {
namespace {

constexpr std::uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Left-rotation amounts by step: each row serves one round of sixteen steps and repeats its four
// values.
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// c must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; kS holds 4 to 23.
inline std::uint32_t rotl(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Mixes one 64-byte block into st, which carries the running state from block to block; p must
// have 64 readable bytes.
void block(std::uint32_t st[4], const std::uint8_t* p) {
    std::uint32_t m[16];
    // Words are built byte by byte, lowest first, so neither the host's byte order nor the
    // alignment of p matters.
    for (int i = 0; i < 16; ++i)
        m[i] = std::uint32_t(p[i * 4]) | (std::uint32_t(p[i * 4 + 1]) << 8) | (std::uint32_t(p[i * 4 + 2]) << 16) |
               (std::uint32_t(p[i * 4 + 3]) << 24);
    std::uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        // g picks the message word, in a different order each round: step 16 takes (5 * 16 + 1) %
        // 16 = 1, step 17 takes 6.
        if (i < 16) { f = (b & c) | (~b & d); g = i; }
        else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
        else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
        else { f = c ^ (b | ~d); g = (7 * i) % 16; }
        // The four registers shift by one place; d is saved first because the next line overwrites
        // it, and a takes it last.
        const std::uint32_t tmp = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kT[i] + m[g], kS[i]);
        a = tmp;
    }
    // The block's result is added to the state it started from, not stored over it.
    st[0] += a; st[1] += b; st[2] += c; st[3] += d;
}

}  // namespace

std::array<std::uint8_t, 16> md5Digest(std::string_view bytes) {
    std::uint32_t st[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    size_t full = n / 64;
    for (size_t i = 0; i < full; ++i) block(st, data + i * 64);
    // Up to 63 left-over bytes, the 0x80 marker and the 8-byte length can need two blocks.
    std::uint8_t tail[128] = {};
    const size_t rem = n - full * 64;
    // An empty view may have a null pointer, which memcpy must not be given.
    if (rem) std::memcpy(tail, data + full * 64, rem);
    tail[rem] = 0x80;
    // 55 bytes and the marker fill 56, leaving just the 8 for the length; with 56 bytes the length
    // moves to a second block.
    const size_t tailLen = rem < 56 ? 64 : 128;
    const std::uint64_t bits = std::uint64_t(n) * 8;
    // The bit count goes in lowest byte first: for 3 bytes it is 24, stored at tail[56].
    for (int i = 0; i < 8; ++i) tail[tailLen - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    block(st, tail);
    if (tailLen == 128) block(st, tail + 64);
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<std::uint8_t>(st[i] >> (8 * k));
    return out;
}

std::string md5Hex(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    const auto d = md5Digest(bytes);
    std::string s(32, '0');
    for (int i = 0; i < 16; ++i) {
        s[i * 2] = kHex[d[i] >> 4];
        s[i * 2 + 1] = kHex[d[i] & 15];
    }
    return s;
}

}  // namespace norvela
