// Code page 936 through iconv. One converter pair per thread: iconv handles are not
// safe to share between threads.
#include "common/text_codec_unicode.h"

#include <cerrno>
#include <iconv.h>

namespace norvela::detail {
namespace {

// Owns one iconv handle and closes it once, which is why copying is deleted. A failed open does
// not throw; it leaves the handle at -1.
class Converter {
public:
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Converter() {
        if (m_cd != reinterpret_cast<iconv_t>(-1)) iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Converts in bulk; on a unit it cannot take, calls onBad(), skips `skip` input bytes
    // and goes on. Returns the output bytes.
    template <typename OnBad>
    std::string run(const char* data, size_t size, size_t skip, OnBad onBad) {
        std::string out;
        // Without a converter the result is empty, whatever the input.
        if (!ok()) return out;
        // The handle is reused from call to call, so it is put back into its initial state first.
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        char* in = const_cast<char*>(data);
        size_t inLeft = size;
        char buf[4096];
        while (inLeft > 0) {
            char* o = buf;
            size_t oLeft = sizeof buf;
            const size_t r = iconv(m_cd, &in, &inLeft, &o, &oLeft);
            // Appended before the result is checked, because a call that stops early may already
            // have written good output.
            out.append(buf, o - buf);
            if (r != static_cast<size_t>(-1)) continue;
            // Only buf was full; in and inLeft have moved on, so the loop continues with an empty
            // buffer.
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: one bad unit (or a truncated tail).
            onBad(out);
            // Limited to what is left, or inLeft would wrap around on a short tail.
            const size_t step = skip < inLeft ? skip : inLeft;
            in += step;
            inLeft -= step;
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        }
        char* o = buf;
        size_t oLeft = sizeof buf;
        // A null input asks iconv to write out anything it still holds for the end of the text.
        iconv(m_cd, nullptr, nullptr, &o, &oLeft);
        out.append(buf, o - buf);
        return out;
    }

private:
    iconv_t m_cd;
};

}  // namespace

// Skips one byte on an error, so the byte after a bad one gets its own chance to start a
// character.
std::u32string cp936ToCodePoints(std::string_view text) {
    // Naming the byte order keeps a byte order mark out of the output.
    thread_local Converter conv("UTF-32LE", "CP936");
    const std::string bytes = conv.run(text.data(), text.size(), 1, [](std::string& out) {
        // The substitute is a full four-byte unit; a lone "?" byte would shift every code point
        // after it.
        const char q[4] = {'?', 0, 0, 0};
        out.append(q, 4);
    });
    std::u32string cps(bytes.size() / 4, U'\0');
    for (size_t i = 0; i < cps.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + i * 4);
        cps[i] = char32_t(p[0]) | (char32_t(p[1]) << 8) | (char32_t(p[2]) << 16) | (char32_t(p[3]) << 24);
    }
    return cps;
}

std::string codePointsToCp936(std::u32string_view cps) {
    thread_local Converter conv("CP936", "UTF-32LE");
    std::string le(cps.size() * 4, '\0');
    for (size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        le[i * 4] = static_cast<char>(c & 0xFF);
        le[i * 4 + 1] = static_cast<char>((c >> 8) & 0xFF);
        le[i * 4 + 2] = static_cast<char>((c >> 16) & 0xFF);
        le[i * 4 + 3] = static_cast<char>((c >> 24) & 0xFF);
    }
    // Four bytes are one code point, so each unmappable character gives exactly one "?".
    return conv.run(le.data(), le.size(), 4, [](std::string& out) { out.push_back('?'); });
}

}  // namespace norvela::detail
