// The eleven "tl-" header lines that go out with every service request and the
// "tl-sign" digest over them. The pure functions take everything they need as
// arguments so the development service can check signatures with the same code.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norvela {

inline constexpr std::size_t kHeaderCount = 11;
// Names in the order the lines are sent; the last one carries the signature.
inline constexpr std::array<std::string_view, kHeaderCount> kHeaderNames = {
    "tl-auth-name", "tl-platform",  "tl-version",   "tl-union-id", "tl-oem",  "tl-session-id",
    "tl-uid",       "tl-username",  "tl-timestamp", "tl-language", "tl-sign"};
inline constexpr std::string_view kClientVersionCode = "28";

// Header name -> value for the ten signed lines, ordered by the bytes of the name.
using SigningPairs = std::map<std::string, std::string>;

// The text that is digested: "name=value" pairs joined by "&" in name order, pairs
// with an empty value left out, the salt appended directly after the last value.
std::string signatureText(const SigningPairs& pairs, std::string_view salt);
// MD5 text (32 lower-case hex digits) of signatureText.
std::string computeSignature(const SigningPairs& pairs, std::string_view salt);

// What the header set is made of; everything already in the ANSI code page.
struct HeaderInputs {
    std::string authName;
    std::string unionId;
    std::string oem;
    bool signedIn = false;
    std::string sessionId;  // these three only go out while signed in
    std::string userId;
    std::string userName;
    std::int32_t timestamp = 0;  // low 32 bits of Unix seconds
};

struct HeaderSet {
    SigningPairs signingPairs;       // the ten signed pairs
    std::vector<std::string> lines;  // the eleven "name:value" lines in sending order
};

HeaderSet buildHeaderSet(const HeaderInputs& inputs, std::string_view salt);

// Inputs as they stand now in ClientState, stamped with the current time.
HeaderInputs currentHeaderInputs();

// The common header list: built fresh in the caller's locals for each request.
std::vector<std::string> commonHeaderLines();

// Rebuilds ClientState.headerValues and headerSigningMap under headerLock and returns a
// copy of the lines taken under the same lock, so concurrent requests never mix lines.
std::vector<std::string> rebuildHeaderFields();

// The form libcurl needs for one line: a line with an empty value ("Name:") would be
// dropped by libcurl, so it is handed over as "Name;", which libcurl sends as "Name:".
std::string curlHeaderLine(std::string_view line);

}  // namespace norvela
