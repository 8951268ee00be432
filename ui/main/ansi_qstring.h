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

// A form text as read into a buffer of `buffer` characters, terminator included:
// longer texts are cut.
inline QString cutToBuffer(const QString& text, int buffer)
{
    return text.left(buffer - 1);
}

}  // namespace norvela
