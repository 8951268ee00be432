// Base64 with the standard alphabet of RFC 4648 and "=" padding.
#pragma once

#include <string>
#include <string_view>

namespace norvela {

std::string base64Encode(std::string_view bytes);
// Decoding stops at the first "=" or the first character outside the alphabet;
// a trailing group of a single character carries no whole byte and is dropped.
std::string base64Decode(std::string_view text);

}  // namespace norvela
