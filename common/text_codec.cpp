// Portable part of the text conversions: Unicode transforms, built on the platform's
// code page 936 converter (text_codec_iconv.cpp here, text_codec_win32.cpp on Windows).
#include "common/text_codec.h"

#include "common/text_codec_unicode.h"

namespace norvela {
namespace detail {

// Decodes UTF-8 strictly. A malformed sequence yields U+FFFD and costs one byte, so decoding
// resumes at the very next byte.
std::u32string utf8ToCodePoints(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        int len = 0;
        char32_t cp = 0;
        if (b0 < 0x80) { out.push_back(b0); ++i; continue; }
        if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
        else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
        else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
        else { out.push_back(0xFFFD); ++i; continue; }
        // The sequence would run past the end; stopping here also keeps the loop below within s.
        if (i + len > s.size()) { out.push_back(0xFFFD); ++i; continue; }
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (b & 0x3F);
        }
        // Rejects values written in more bytes than they need: C1 BF would decode to 0x7F, which
        // fits in one byte.
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (!ok || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // Stepping over the lead byte alone keeps good text behind it: C3 41 gives U+FFFD and
            // then "A". An encoded surrogate such as ED A0 80 gives three U+FFFD, one for each
            // byte.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::u32string utf16ToCodePoints(std::u16string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t u = s[i];
        // A high surrogate counts only with a low one right after it; the length test must come
        // before s[i + 1] is read.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A surrogate without its partner is replaced alone; the unit after it is still
            // examined.
            out.push_back(0xFFFD);
        } else {
            out.push_back(u);
        }
    }
    return out;
}

std::string codePointsToUtf8(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) {
        // Surrogates and values above 0x10FFFF have no valid UTF-8 form, so they are replaced
        // before the length is chosen.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // U+4E2D splits into 4, 0x38 and 0x2D and becomes E4 B8 AD.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string codePointsToUtf16(std::u32string_view cps) {
    std::u16string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) {
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        if (cp >= 0x10000) {
            // Leaves 20 bits, ten for each half: 0x1F600 becomes 0xF600, then D83D and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

}  // namespace detail

// Conversions go through code points, so each encoding needs just one decoder and one encoder.
std::u16string ansiToWide(std::string_view ansi) {
    return detail::codePointsToUtf16(detail::cp936ToCodePoints(ansi));
}

std::string wideToAnsi(std::u16string_view wide) {
    return detail::codePointsToCp936(detail::utf16ToCodePoints(wide));
}

std::string ansiToUtf8(std::string_view ansi) {
    return detail::codePointsToUtf8(detail::cp936ToCodePoints(ansi));
}

std::string cp936ToUtf8(std::string_view text) { return ansiToUtf8(text); }

// Malformed UTF-8 becomes U+FFFD first; code page 936 has no such character, so it ends as "?".
std::string utf8ToAnsi(std::string_view utf8) {
    return detail::codePointsToCp936(detail::utf8ToCodePoints(utf8));
}

// Malformed input stays visible as U+FFFD here, since UTF-16 can hold it.
std::u16string utf8ToWide(std::string_view utf8) {
    return detail::codePointsToUtf16(detail::utf8ToCodePoints(utf8));
}

std::string wideToUtf8(std::u16string_view wide) {
    return detail::codePointsToUtf8(detail::utf16ToCodePoints(wide));
}

}  // namespace norvela
