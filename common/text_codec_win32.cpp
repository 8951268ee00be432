// Code page 936 through the Windows API. Best-fit mappings are switched off so that a
// character the code page cannot hold becomes "?" rather than a look-alike.
#include "common/text_codec_unicode.h"

#include <windows.h>

namespace norvela::detail {
namespace {

constexpr UINT kCodePage = 936;

// One character of code page 936 (one byte, or a lead byte and a trail byte) to UTF-16;
// false when the bytes are not a valid character.
bool decodeOne(const char* bytes, int size, wchar_t& out) {
    wchar_t buf[2];
    const int n = MultiByteToWideChar(kCodePage, MB_ERR_INVALID_CHARS, bytes, size, buf, 2);
    if (n != 1) return false;
    out = buf[0];
    return true;
}

bool isLeadByte(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

}  // namespace

std::u32string cp936ToCodePoints(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        wchar_t wc = 0;
        if (isLeadByte(b) && i + 1 < text.size() && decodeOne(text.data() + i, 2, wc)) {
            out.push_back(static_cast<char32_t>(wc));
            i += 2;
        } else if (decodeOne(text.data() + i, 1, wc)) {  // 0x80 is the euro sign in 936
            out.push_back(static_cast<char32_t>(wc));
            ++i;
        } else {
            out.push_back(U'?');
            ++i;
        }
    }
    return out;
}

std::string codePointsToCp936(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size() * 2);
    for (const char32_t cp : cps) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        // Code page 936 holds nothing outside the Basic Multilingual Plane.
        if (cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back('?');
            continue;
        }
        const wchar_t wc = static_cast<wchar_t>(cp);
        char buf[4];
        BOOL usedDefault = FALSE;
        const int n = WideCharToMultiByte(kCodePage, WC_NO_BEST_FIT_CHARS, &wc, 1, buf, sizeof buf, "?", &usedDefault);
        if (n <= 0 || usedDefault) {
            out.push_back('?');
        } else {
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    return out;
}

}  // namespace norvela::detail
