// Conversions between the narrow texts of the client (code page 936), UTF-16 and UTF-8.
// A character the target cannot hold becomes "?"; invalid input never stops a conversion.
#pragma once

#include <string>
#include <string_view>

namespace norvela {

std::u16string ansiToWide(std::string_view ansi);
std::string wideToAnsi(std::u16string_view wide);
std::string ansiToUtf8(std::string_view ansi);
// The same as ansiToUtf8 on every platform here: the ANSI code page is 936.
std::string cp936ToUtf8(std::string_view text);
std::string utf8ToAnsi(std::string_view utf8);
std::u16string utf8ToWide(std::string_view utf8);
std::string wideToUtf8(std::u16string_view wide);

}  // namespace norvela
