// SHA-256 (FIPS 180-4) as 64 lower-case hex digits, for the update package's checksum.
#pragma once

#include <string>
#include <string_view>

namespace norvela::devservice {

std::string sha256Hex(std::string_view bytes);

}  // namespace norvela::devservice
