// Form bodies are decoded by hand so the order of the pairs survives (a multimap would not keep it).
#include "devservice/form_body.h"

namespace norvela::devservice {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Works on bytes, so multi-byte UTF-8 passes through whether it was escaped or sent raw. The
// output is never longer than the input, so the one reservation is enough.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it,
            // while "%41" has size 3 and passes.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%E6" gives 14 * 16 + 6 = 230, stored as one raw byte.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<FormFields> parseFormBody(std::string_view body) {
    FormFields fields;
    std::size_t start = 0;
    // The bound is inclusive, so an empty body or a trailing "&" gives one last empty pair, which
    // is skipped; start then becomes size + 1 and ends the loop.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view pair = body.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            // Without "=", eq is npos and substr takes the whole pair as the key.
            const std::string_view rawKey = pair.substr(0, eq);
            const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            // Decoding comes after the splitting, so an escaped "%26" or "%3D" stays data and
            // cannot act as a separator.
            auto key = percentDecode(rawKey, true);
            auto value = percentDecode(rawValue, true);
            if (!key || !value) return std::nullopt;
            fields.push_back({std::move(*key), std::move(*value)});
        }
        start = end + 1;
    }
    return fields;
}

const std::string* findField(const FormFields& fields, std::string_view key) {
    // The returned pointer leads into the caller's vector and is valid only while that vector
    // lives and is not changed.
    for (const auto& f : fields)
        if (f.key == key) return &f.value;
    return nullptr;
}

}  // namespace norvela::devservice
