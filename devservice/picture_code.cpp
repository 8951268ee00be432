// Digits come from a 5x7 bitmap font, scaled three times, each shifted and coloured at random,
// over speckles and two crossing lines.
#include "devservice/picture_code.h"

#include "devservice/png_writer.h"

#include <random>

namespace norvela::devservice {
namespace {

// Rows of each glyph, five bits each, leftmost pixel in bit 4.
constexpr unsigned char kFont[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
};

constexpr int kWidth = 100;
constexpr int kHeight = 36;
constexpr int kScale = 3;

}  // namespace

// Paints in layers on one generator: speckles first, digits over them, lines last. The order of
// the random draws is part of the result, so adding or moving a draw changes the picture for a
// given seed.
std::string renderPictureCode(const std::string& digits, unsigned int seed) {
    std::mt19937 rng(seed);
    // The positions matter: the speckle and ink distributions below pick indexes 1 to 2 and 3 to
    // 6, and the lines use 7.
    std::vector<Rgb> palette = {
        {0xF4, 0xF7, 0xFB},  // 0 background
        {0xC9, 0xD6, 0xE8},  // 1 speckle
        {0xA8, 0xB8, 0xD0},  // 2 speckle
        {0x16, 0x81, 0xF0},  // 3 ink
        {0xD9, 0x3A, 0x2B},  // 4 ink
        {0x2E, 0x8B, 0x57},  // 5 ink
        {0x4B, 0x2C, 0x8C},  // 6 ink
        {0x7D, 0x8A, 0x9E},  // 7 line
    };
    PaletteImage image(kWidth, kHeight, palette, 0);
    std::uniform_int_distribution<int> anyX(0, kWidth - 1), anyY(0, kHeight - 1), speckle(1, 2);
    for (int i = 0; i < 260; ++i) image.set(anyX(rng), anyY(rng), static_cast<std::uint8_t>(speckle(rng)));

    std::uniform_int_distribution<int> jitterX(-2, 2), jitterY(-4, 4), ink(3, 6);
    // Four digits get 25 pixels each; an empty text divides by 1 instead of 0.
    const int slot = kWidth / static_cast<int>(digits.size() ? digits.size() : 1);
    for (std::size_t n = 0; n < digits.size(); ++n) {
        const char c = digits[n];
        // Keeps the font index within 0 to 9. A skipped character leaves its slot blank.
        if (c < '0' || c > '9') continue;
        const auto colour = static_cast<std::uint8_t>(ink(rng));
        // A glyph is 15 pixels wide, so in a 25-pixel slot it starts 5 pixels in, plus or minus 2.
        // The fourth digit starts at 82 at most and ends at 96, inside the 100-pixel width.
        const int left = static_cast<int>(n) * slot + (slot - 5 * kScale) / 2 + jitterX(rng);
        // The 21-pixel height leaves a margin of 7, shifted by up to 4, so rows 3 to 31 hold the
        // glyphs.
        const int top = (kHeight - 7 * kScale) / 2 + jitterY(rng);
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (kFont[c - '0'][row] & (0x10 >> col))
                    for (int dy = 0; dy < kScale; ++dy)
                        for (int dx = 0; dx < kScale; ++dx) image.set(left + col * kScale + dx, top + row * kScale + dy, colour);
    }
    for (int line = 0; line < 2; ++line) {
        const int y0 = anyY(rng), y1 = anyY(rng);
        // Multiplying before dividing keeps the slope in integer arithmetic: from 10 to 30, x = 50
        // gives 20.
        for (int x = 0; x < kWidth; ++x) image.set(x, y0 + (y1 - y0) * x / kWidth, 7);
    }
    return encodePng(image);
}

PictureCode makePictureCode() {
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 9);
    PictureCode code;
    for (int i = 0; i < kPictureCodeLength; ++i) code.digits.push_back(static_cast<char>('0' + digit(device)));
    // The noise seed is a fresh draw, not derived from the digits.
    code.png = renderPictureCode(code.digits, device());
    return code;
}

}  // namespace norvela::devservice
