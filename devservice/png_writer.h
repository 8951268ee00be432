// A small PNG encoder for palette images (colour type 3, 8 bits per pixel), deflated with zlib.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace norvela::devservice {

using Rgb = std::array<std::uint8_t, 3>;

struct PaletteImage {
    int width = 0;
    int height = 0;
    std::vector<Rgb> palette;           // at most 256 colours
    std::vector<std::uint8_t> pixels;   // width * height palette indices, row by row

    PaletteImage(int w, int h, std::vector<Rgb> colours, std::uint8_t fill = 0);
    void set(int x, int y, std::uint8_t index);  // ignores points outside the image
};

// The whole PNG file; empty when the image is inconsistent (no pixels, too many colours).
std::string encodePng(const PaletteImage& image);

}  // namespace norvela::devservice
