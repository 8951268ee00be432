// Type-safe reading and writing of JSON texts: no conversion here ever throws, whatever
// the peer sent.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvela::json {

// Parses a whole text; nothing on a syntax error.
std::optional<Json::Value> parse(std::string_view text);
// jsoncpp's StyledWriter text (indented, ending in a newline).
std::string styled(const Json::Value& value);

// Integer conversion: numbers as they are (out of range: clamped), booleans 0/1, null and
// anything else 0.
std::int32_t toInt(const Json::Value& value);
std::uint32_t toUInt(const Json::Value& value);
// Text conversion: strings as they are, numbers in decimal, booleans "true"/"false",
// null, arrays and objects empty.
std::string toText(const Json::Value& value);
// Member of an object, or null when the value is not an object or has no such member.
const Json::Value& member(const Json::Value& object, const char* key);

// utf8ToAnsi with a shortcut for plain ASCII (addresses, ports, most executable names).
std::string utf8ToAnsiFast(std::string_view utf8);
// True when the bytes are well-formed UTF-8.
bool isUtf8(std::string_view text);
// A name read back from a file the client wrote: UTF-8 names are turned into the ANSI
// code page, names that are not valid UTF-8 (files of older clients) are taken as ANSI.
std::string storedNameToAnsi(std::string_view text);

}  // namespace norvela::json
