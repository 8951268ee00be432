// The check every API request passes: the eleven "tl-" header lines, the "tl-sign" digest
// recomputed with the shared salt, and a timestamp close to the service's clock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace norvela::devservice {

// In the order the client sends them; "tl-sign" last.
inline constexpr std::array<std::string_view, 11> kSignedHeaderNames = {
    "tl-auth-name", "tl-platform", "tl-version",  "tl-union-id", "tl-oem",  "tl-session-id",
    "tl-uid",       "tl-username", "tl-timestamp", "tl-language", "tl-sign"};

// Requests whose timestamp is further than this from the service's clock are refused.
inline constexpr std::int64_t kTimestampWindowSeconds = 300;

// Header name (lower case) to value, as received.
using HeaderValues = std::map<std::string, std::string>;

// The digest over the ten values of `values` (missing ones count as empty):
// names in byte order, empty values skipped, "name=value" joined by "&", then the salt.
std::string computeRequestSignature(const HeaderValues& values, std::string_view salt);

struct HeaderCheckResult {
    bool ok = false;
    std::string message;  // why the request was refused; empty when ok
};

// Session headers ("tl-session-id", "tl-uid", "tl-username") may be absent: the client sends
// them with empty values when nobody is signed in, and such lines read the same as missing ones.
HeaderCheckResult checkSignedHeaders(const HeaderValues& values, std::string_view salt, std::int64_t now);

// 32 lower-case hexadecimal digits, the form of every device identifier.
bool isDeviceId(std::string_view text);

}  // namespace norvela::devservice
