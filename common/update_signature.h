// What an update package's signature covers and how it is checked: one text made of the
// package's version, size and SHA-256, signed with Ed25519. The service signs it, the
// updater checks it against the public key built into the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvela {

// The exact signed text. Any change here is a change of the update format.
std::string updateSignedText(std::string_view version, std::uint64_t size, std::string_view sha256Hex);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256HexOf(std::string_view bytes);

// A 32-byte seed (64 hex digits) signs the text; the result is the 64-byte signature in hex.
// Empty when the seed is not 64 hex digits.
std::string signUpdateText(std::string_view text, std::string_view seedHex);
// The public key that belongs to the seed, in hex; empty for a bad seed.
std::string updatePublicKeyOf(std::string_view seedHex);

// True only when the signature (hex) over the text verifies under the public key (hex).
bool verifyUpdateSignature(std::string_view text, std::string_view signatureHex, std::string_view publicKeyHex);

// Dotted versions compared part by part as numbers ("1.10.0" > "1.9.2"); a missing part is 0.
// Nothing when either is not a dotted list of decimal numbers.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace norvela
