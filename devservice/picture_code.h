// The picture code shown on the registration panel: random digits drawn into a small PNG
// with noise, so the code has to be read by a person.
#pragma once

#include <string>

namespace norvela::devservice {

inline constexpr int kPictureCodeLength = 4;

struct PictureCode {
    std::string digits;  // the code to type
    std::string png;     // the picture, well under 10,240 bytes
};

PictureCode makePictureCode();
// Draws the given digits (tests use this to check the picture is stable and valid).
std::string renderPictureCode(const std::string& digits, unsigned int seed);

}  // namespace norvela::devservice
