/*
 * Wraps jsoncpp for input whose shape can't be relied on. Text goes through parse, fields are
 * picked with member and then converted by toInt, toUInt or toText, so that a missing field or an
 * unsuitable type ends as zero or empty text instead of an exception. The remaining helpers tell
 * UTF-8 from other bytes and turn names into ANSI.
 */
#include "engine/json_util.h"

#include "common/text_codec.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <limits>
#include <memory>

namespace norvela::json {

std::optional<Json::Value> parse(std::string_view text) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // Syntax errors come back as false, but jsoncpp throws when the nesting gets too deep; both
    // end as nullopt.
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return root;
}

std::string styled(const Json::Value& value) {
    Json::StyledWriter writer;
    return writer.write(value);
}

namespace {

// Clamps to the range of T where jsoncpp's own asInt and asUInt would throw: 3000000000 becomes
// 2147483647 in toInt, and -5 becomes 0 in toUInt. Text, null, arrays and objects give 0, so "5"
// in quotes is 0 too.
template <typename T>
T clampNumber(const Json::Value& value) {
    if (value.isBool()) return value.asBool() ? 1 : 0;
    if (value.isInt64()) {
        const auto v = value.asInt64();
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        if (v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return static_cast<T>(v);
    }
    if (value.isUInt64()) return std::numeric_limits<T>::max();  // beyond int64, so beyond T
    if (value.isDouble()) {
        const double d = value.asDouble();
        if (std::isnan(d)) return 0;
        // Both bounds are checked before the cast, because casting a double outside T's range is
        // undefined behaviour. What remains loses its fraction: 2.7 becomes 2.
        if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return static_cast<T>(d);
    }
    return 0;
}

}  // namespace

std::int32_t toInt(const Json::Value& value) { return clampNumber<std::int32_t>(value); }
std::uint32_t toUInt(const Json::Value& value) { return clampNumber<std::uint32_t>(value); }

std::string toText(const Json::Value& value) {
    switch (value.type()) {
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        // Taken as a begin and end pair, so a text with a null character inside keeps its full
        // length.
        if (value.getString(&begin, &end) && begin) return std::string(begin, end);
        return {};
    }
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
        return value.asString();
    default:
        return {};
    }
}

// Returns a reference into object, or to the static null, so the result must not outlive object. A
// null result can be passed in again, so lookups can be nested without checks in between.
const Json::Value& member(const Json::Value& object, const char* key) {
    static const Json::Value kNull;
    if (!object.isObject()) return kNull;
    const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : kNull;
}

// ASCII bytes are the same in both encodings, so such text is copied without a conversion; the
// first byte from 0x80 up sends the whole text through utf8ToAnsi.
std::string utf8ToAnsiFast(std::string_view utf8) {
    for (const char c : utf8) {
        if (static_cast<unsigned char>(c) >= 0x80) return utf8ToAnsi(utf8);
    }
    return std::string(utf8);
}

// Reads the sequence length from the lead byte, collects the code point and then checks its range.
// Empty text counts as UTF-8.
bool isUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte: E4 B8 at the end of a text needs
        // index 2 of 2 bytes and is refused, which keeps the loop below inside the text.
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point for each number of extra bytes. C0 80 decodes to 0, below 0x80,
        // and is refused as overlong; surrogates and values above 0x10FFFF are refused too.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Bytes that aren't valid UTF-8 are taken to be ANSI already and pass unchanged.
std::string storedNameToAnsi(std::string_view text) {
    return isUtf8(text) ? utf8ToAnsi(text) : std::string(text);
}

}  // namespace norvela::json
