// The PNG files are decoded again here (chunks, CRCs, inflated rows) to prove they are valid.
#include "devservice/picture_code.h"
#include "devservice/png_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace norvela::devservice {
namespace {

// Reads encoded pictures back with a small independent decoder and compares the result with what
// was drawn. The decoder walks the chunks, recomputes each CRC, collects header, palette and image
// data, and inflates the rows at the end, once the dimensions are known. The tests then look at
// the decoded fields rather than at the file's bytes, so the compressed form may differ between
// zlib builds.
std::uint32_t bigEndian(const std::string& s, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) | (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

struct Decoded {
    int width = 0, height = 0;
    std::string palette;
    std::string rows;  // inflated IDAT
    bool crcOk = true;
};

Decoded decode(const std::string& png) {
    Decoded d;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::string idat;
    // Every chunk takes at least 12 bytes: 4 each for length, type and CRC. The step below adds
    // the data length to that.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = bigEndian(png, at);
        const std::string type = png.substr(at + 4, 4);
        const std::string data = png.substr(at + 8, length);
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
        // Once a chunk fails, crcOk stays false whatever follows.
        d.crcOk = d.crcOk && crc == bigEndian(png, at + 8 + length);
        if (type == "IHDR") {
            d.width = static_cast<int>(bigEndian(data, 0));
            d.height = static_cast<int>(bigEndian(data, 4));
        } else if (type == "PLTE") {
            d.palette = data;
        } else if (type == "IDAT") {
            // PNG allows the zlib stream to be split over several IDAT chunks, so their data is
            // joined before inflating.
            idat += data;
        }
        at += 12 + length;
    }
    // Each row has one filter byte ahead of its pixels: 3 by 2 pixels inflate to (3 + 1) * 2 = 8
    // bytes.
    uLongf size = static_cast<uLongf>((d.width + 1) * d.height);
    d.rows.assign(size, '\0');
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(d.rows.data()), &size, reinterpret_cast<const Bytef*>(idat.data()),
                         static_cast<uLong>(idat.size())),
              Z_OK);
    d.rows.resize(size);
    return d;
}

TEST(PngWriter, RoundTripsPixels) {
    PaletteImage image(3, 2, {{0, 0, 0}, {255, 128, 1}});
    image.set(1, 0, 1);
    image.set(2, 1, 1);
    image.set(7, 7, 1);  // outside: ignored
    const Decoded d = decode(encodePng(image));
    EXPECT_TRUE(d.crcOk);
    EXPECT_EQ(d.width, 3);
    EXPECT_EQ(d.height, 2);
    EXPECT_EQ(d.palette, std::string("\0\0\0\xff\x80\x01", 6));
    // Row 0 is filter 0 then 0, 1, 0; row 1 is filter 0 then 0, 0, 1.
    EXPECT_EQ(d.rows, std::string("\0\0\1\0\0\0\0\1", 8));
}

// The first image has no width and so no pixels; the second has pixels but an empty palette.
TEST(PngWriter, RefusesInconsistentImages) {
    EXPECT_TRUE(encodePng(PaletteImage(0, 5, {{0, 0, 0}})).empty());
    EXPECT_TRUE(encodePng(PaletteImage(2, 2, {})).empty());
}

TEST(PictureCode, IsASmallValidPngOfFourDigits) {
    const PictureCode code = makePictureCode();
    // A fatal check, since the remaining ones make sense only for a full code.
    ASSERT_EQ(code.digits.size(), 4u);
    EXPECT_EQ(code.digits.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_LT(code.png.size(), 10240u);
    const Decoded d = decode(code.png);
    EXPECT_TRUE(d.crcOk);
    EXPECT_EQ(d.width, 100);
    EXPECT_EQ(d.height, 36);
}

// With the seed held at 5, only the last digit can account for the difference.
TEST(PictureCode, DigitsChangeThePicture) {
    EXPECT_EQ(renderPictureCode("1234", 5), renderPictureCode("1234", 5));
    EXPECT_NE(renderPictureCode("1234", 5), renderPictureCode("1235", 5));
}

}  // namespace
}  // namespace norvela::devservice
