// UTF-8 / UTF-16 / UTF-32 helpers used by the code-page converters of each platform.
#pragma once

#include <string>
#include <string_view>

namespace norvela::detail {

// Malformed sequences become U+FFFD; never reads past the input.
std::u32string utf8ToCodePoints(std::string_view utf8);
std::u32string utf16ToCodePoints(std::u16string_view utf16);
std::string codePointsToUtf8(std::u32string_view cps);
std::u16string codePointsToUtf16(std::u32string_view cps);

// The platform's code page 936 conversions; unmappable or invalid units become '?'.
std::u32string cp936ToCodePoints(std::string_view text);
std::string codePointsToCp936(std::u32string_view cps);

}  // namespace norvela::detail
