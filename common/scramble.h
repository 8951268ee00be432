// The reversible scrambling of stored secrets (the saved password, the program choice,
// the account-check token). Keyed by the build's scramble key and the process start stamp.
#pragma once

#include <string>
#include <string_view>

namespace norvela {

std::string scrambleText(std::string_view plain);
// Empty when the text is damaged or too short to hold the stamp and the random part.
std::string unscrambleText(std::string_view scrambled);

// The decimal text of (Unix seconds at process start * 1000 + 600000): 13 digits.
const std::string& startStamp();

// For tests: scramble with a chosen key, stamp and random part (13 characters each).
std::string scrambleWith(std::string_view plain, std::string_view key, std::string_view stamp, std::string_view random);
std::string unscrambleWith(std::string_view scrambled, std::string_view key);

}  // namespace norvela
