// Stored account passwords: PBKDF2 (RFC 8018) over HMAC-MD5 with a per-account random salt.
// MD5 is what the project ships; the iterations make each guess cost thousands of digests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace norvela::devservice {

inline constexpr int kPasswordIterations = 4000;

// HMAC (RFC 2104) with MD5; 16 raw bytes.
std::string hmacMd5(std::string_view key, std::string_view message);

// PBKDF2-HMAC-MD5, one 16-byte block, written as 32 lower-case hex digits.
std::string pbkdf2Md5Hex(std::string_view password, std::string_view salt, int iterations);

// Tests: called at the start of every pbkdf2Md5Hex (empty: nothing).
void setHashHookForTests(std::function<void()> hook);
// 16 random bytes as 32 hex digits, from the system's random source.
std::string randomHex(std::size_t bytes);

// Compares without an early exit so the time taken does not tell how much matched.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace norvela::devservice
