// Narrow texts of the client are in the ANSI code page (936); these move them in and
// out of the widgets' QString without guessing at UTF-8.
#pragma once

#include "common/text_codec.h"

#include <QString>

#include <string>
#include <string_view>

namespace norvela {

inline QString fromAnsi(std::string_view ansi)
{
    return QString::fromStdU16String(ansiToWide(ansi));
}

inline std::string toAnsi(const QString& text)
{
    return wideToAnsi(text.toStdU16String());
}

inline std::u16string toWide(const QString& text)
{
    return text.toStdU16String();
}

// ASCII texts (most of them: addresses, names) skip the code page's converter.
inline QString fromAnsiFast(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return fromAnsi(text);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// A line's address as the window shows it: 121.40.55.7 as 121.**.**.7; a text without
// "." as it is.
inline QString maskedAddress(std::string_view ip)
{
    const auto first = ip.find('.');
    if (first == std::string_view::npos) return fromAnsiFast(ip);
    const auto last = ip.rfind('.');
    return fromAnsiFast(ip.substr(0, first + 1)) + QStringLiteral("**.**") + fromAnsiFast(ip.substr(last));
}

// A form text as read into a buffer of `buffer` characters, terminator included:
// longer texts are cut.
inline QString cutToBuffer(const QString& text, int buffer)
{
    return text.left(buffer - 1);
}

}  // namespace norvela
