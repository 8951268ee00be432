/*
 * Builds the text that an update signature covers, signs it from a hex seed and verifies it, with
 * libsodium doing the cryptography; it also hashes bytes and orders dotted version numbers. Hex
 * keys, seeds and signatures pass through one strict decoder, so a value of the wrong length is
 * turned down before any signing or checking starts. A signature verifies only over byte-identical
 * text, so signer and verifier both depend on the layout in updateSignedText. Failures come back
 * as an empty string, false or nullopt.
 */
#include "common/update_signature.h"

#include <sodium.h>

#include <charconv>
#include <vector>

namespace norvela {
namespace {

// The static local runs sodium_init once, even when several threads arrive together. The call
// returns 1 if the library was already initialised, so only a negative result is a failure.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<unsigned char>> fromHex(std::string_view hex, std::size_t expected) {
    if (hex.size() != expected * 2) return std::nullopt;
    std::vector<unsigned char> out(expected);
    std::size_t length = 0;
    // Without an end pointer, sodium_hex2bin fails on the first character that is not hex instead
    // of stopping there quietly.
    if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
        length != expected)
        return std::nullopt;
    return out;
}

std::string toHex(const unsigned char* bytes, std::size_t size) {
    // sodium_bin2hex also writes a terminating zero, so 32 bytes need 65 characters here; pop_back
    // then leaves 64.
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, size);
    out.pop_back();
    return out;
}

std::optional<std::vector<std::uint64_t>> versionParts(std::string_view text) {
    std::vector<std::uint64_t> parts;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The whole part must be one number: "1..0" has an empty part, "1.0-beta" stops at the
        // hyphen, and a value beyond 64 bits sets ec.
        if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

std::string updateSignedText(std::string_view version, std::uint64_t size, std::string_view sha256Hex) {
    std::string text = "norvela-update-package/1\nversion=";
    text += version;
    text += "\nsize=" + std::to_string(size) + "\nsha256=";
    text += sha256Hex;
    text += '\n';
    return text;
}

std::string sha256HexOf(std::string_view bytes) {
    if (!sodiumReady()) return {};
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return toHex(digest, sizeof digest);
}

namespace {

// The key pair of a hex seed; false for a seed that is not 32 bytes of hex. The seed's
// bytes are wiped; the caller wipes sk.
bool keyPairOf(std::string_view seedHex, unsigned char (&pk)[crypto_sign_PUBLICKEYBYTES],
               unsigned char (&sk)[crypto_sign_SECRETKEYBYTES]) {
    if (!sodiumReady()) return false;
    auto seed = fromHex(seedHex, crypto_sign_SEEDBYTES);
    if (!seed) return false;
    crypto_sign_seed_keypair(pk, sk, seed->data());
    sodium_memzero(seed->data(), seed->size());
    return true;
}

}  // namespace

std::string signUpdateText(std::string_view text, std::string_view seedHex) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    if (!keyPairOf(seedHex, pk, sk)) return {};
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    // sodium_memzero is used because a plain memset of a dying buffer may be optimised away.
    sodium_memzero(sk, sizeof sk);
    return toHex(signature, sizeof signature);
}

std::string updatePublicKeyOf(std::string_view seedHex) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    if (!keyPairOf(seedHex, pk, sk)) return {};
    sodium_memzero(sk, sizeof sk);
    return toHex(pk, sizeof pk);
}

bool verifyUpdateSignature(std::string_view text, std::string_view signatureHex, std::string_view publicKeyHex) {
    if (!sodiumReady()) return false;
    auto signature = fromHex(signatureHex, crypto_sign_BYTES);
    auto key = fromHex(publicKeyHex, crypto_sign_PUBLICKEYBYTES);
    if (!signature || !key) return false;
    return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size(), key->data()) == 0;
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    auto pa = versionParts(a);
    auto pb = versionParts(b);
    if (!pa || !pb) return std::nullopt;
    const std::size_t n = std::max(pa->size(), pb->size());
    // Padding the shorter list with zeros makes "1.0" equal to "1.0.0".
    pa->resize(n, 0);
    pb->resize(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
    return 0;
}

}  // namespace norvela
