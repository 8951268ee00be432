// MD5 (RFC 1321), written as 32 lower-case hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvela {

std::array<std::uint8_t, 16> md5Digest(std::string_view bytes);
std::string md5Hex(std::string_view bytes);

}  // namespace norvela
