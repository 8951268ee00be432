// PNG chunks are length, type, data and a CRC-32 over type and data (RFC 2083); the image
// data is one zlib stream of rows, each row led by filter byte 0.
#include "devservice/png_writer.h"

#include <zlib.h>

namespace norvela::devservice {
namespace {

// Builds a complete PNG file in memory from an image of palette indexes. The encoder first lays
// out the rows, then deflates them as one block, and finally wraps header, palette and data as
// chunks through a shared helper that adds length and checksum. Multi-byte numbers go through the
// big-endian writer, as PNG requires.
void putBigEndian(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xff));
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}

void putChunk(std::string& out, const char type[4], const std::string& data) {
    // The length counts the data alone, while the CRC below also covers the four type bytes.
    putBigEndian(out, static_cast<std::uint32_t>(data.size()));
    std::string typed(type, 4);
    typed += data;
    out += typed;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(typed.data()),
                            static_cast<uInt>(typed.size()));
    putBigEndian(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

// A width or height of zero or less gives no pixels, which encodePng later refuses.
PaletteImage::PaletteImage(int w, int h, std::vector<Rgb> colours, std::uint8_t fill)
    : width(w), height(h), palette(std::move(colours)),
      pixels(static_cast<std::size_t>(w > 0 && h > 0 ? w * h : 0), fill) {}

// Silently dropping outside points lets callers draw shapes that overlap the edge. The index
// itself is not compared with the palette, so callers must keep it below the palette size.
void PaletteImage::set(int x, int y, std::uint8_t index) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    pixels[static_cast<std::size_t>(y) * width + x] = index;
}

std::string encodePng(const PaletteImage& image) {
    // The fields are public and may have changed since construction, so the sizes are checked
    // again before rows are read.
    if (image.width <= 0 || image.height <= 0 || image.palette.empty() || image.palette.size() > 256 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height)
        return {};
    std::string raw;
    raw.reserve(static_cast<std::size_t>(image.height) * (image.width + 1));
    for (int y = 0; y < image.height; ++y) {
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(&image.pixels[static_cast<std::size_t>(y) * image.width]),
                   static_cast<std::size_t>(image.width));
    }
    // compressBound gives the worst-case size; compress2 then overwrites packedSize with the real
    // one, and the resize cuts off the unused tail.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
        return {};
    packed.resize(packedSize);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    putBigEndian(header, static_cast<std::uint32_t>(image.width));
    putBigEndian(header, static_cast<std::uint32_t>(image.height));
    header += std::string("\x08\x03\x00\x00\x00", 5);  // 8 bits, palette, deflate, filter 0, no interlace
    // PNG requires IHDR first, PLTE before IDAT, and IEND last.
    putChunk(png, "IHDR", header);
    std::string plte;
    for (const Rgb& c : image.palette) plte.append(reinterpret_cast<const char*>(c.data()), 3);
    putChunk(png, "PLTE", plte);
    putChunk(png, "IDAT", packed);
    putChunk(png, "IEND", {});
    return png;
}

}  // namespace norvela::devservice
