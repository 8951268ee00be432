// Reading application/x-www-form-urlencoded request bodies, keeping the order of the pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvela::devservice {

struct FormField {
    std::string key;
    std::string value;
};
using FormFields = std::vector<FormField>;

// Splits at "&", each pair at its first "=", and decodes "%XX" and "+" (a blank).
// A pair without "=" is a key with an empty value; empty pairs ("a=1&&b=2") are skipped.
// Nothing when a "%" is not followed by two hexadecimal digits.
std::optional<FormFields> parseFormBody(std::string_view body);

// Nothing when "%" escapes are malformed.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank);

// The first field with this key, or nothing.
const std::string* findField(const FormFields& fields, std::string_view key);

}  // namespace norvela::devservice
