/*
 * Turns a JSON reply into values that can be read without checking types first. parseApiResponse
 * runs the text through parseJson, then copies the envelope members out with memberOf, and textOf,
 * numberOf and textListOf convert single members on demand. A missing member becomes a shared null
 * value, which the converters read as "", 0 or an empty list, so lookups can be chained without
 * tests in between.
 */
#include "service/api_response.h"

#include "common/text_codec.h"

#include <charconv>
#include <exception>
#include <memory>

namespace norvela {

std::optional<Json::Value> parseJson(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 256;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return std::nullopt;
    } catch (const std::exception&) {  // jsoncpp throws when the nesting limit is passed
        return std::nullopt;
    }
    return root;
}

// The result refers into v or to the static null, so v must outlive it. Chains such as
// memberOf(memberOf(root, "ret_data"), "allnum") work because a failed step hands null to the
// next.
const Json::Value& memberOf(const Json::Value& v, const char* name) {
    static const Json::Value null;
    if (!v.isObject()) return null;
    const Json::Value* found = v.find(name, name + std::char_traits<char>::length(name));
    return found ? *found : null;
}

std::string textOf(const Json::Value& v, ReplyEncoding encoding) {
    if (v.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        v.getString(&begin, &end);
        const std::string_view raw(begin ? begin : "", begin ? static_cast<size_t>(end - begin) : 0);
        return encoding == ReplyEncoding::Utf8 ? utf8ToAnsi(raw) : std::string(raw);
    }
    if (v.isBool()) return v.asBool() ? "true" : "false";
    // Integers are tested before isDouble, which also accepts them; a whole real such as 7.0 ends
    // here too and gives "7".
    if (v.isInt64()) return std::to_string(v.asInt64());
    if (v.isUInt64()) return std::to_string(v.asUInt64());
    if (v.isDouble()) {
        Json::StreamWriterBuilder w;
        w["precision"] = 15;  // 7.9 rather than 7.9000000000000004
        return Json::writeString(w, v);
    }
    return {};
}

std::int64_t numberOf(const Json::Value& v) {
    if (v.isBool()) return v.asBool() ? 1 : 0;
    if (v.isInt64()) return v.asInt64();
    if (v.isUInt64()) return static_cast<std::int64_t>(v.asUInt64());
    if (v.isDouble()) {
        const double d = v.asDouble();
        // Casting a double outside the int64 range is undefined, so the limits sit just inside it;
        // 12.7 passes and becomes 12.
        if (!(d > -9.2e18 && d < 9.2e18)) return 0;  // also NaN
        return static_cast<std::int64_t>(d);
    }
    if (v.isString()) {
        const std::string text = v.asString();
        size_t start = text.find_first_not_of(" \t");
        if (start == std::string::npos) return 0;
        // from_chars accepts a minus but no plus. " +42abc" therefore starts at the 4 and gives
        // 42, while digits too large for int64 give 0.
        if (text[start] == '+') ++start;
        std::int64_t out = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + text.size(), out);
        (void)ptr;
        return ec == std::errc() ? out : 0;
    }
    return 0;
}

std::vector<std::string> textListOf(const Json::Value& v, ReplyEncoding encoding) {
    std::vector<std::string> out;
    if (v.isArray()) {
        for (const auto& item : v) out.push_back(textOf(item, encoding));
    } else if (v.isString()) {
        out.push_back(textOf(v, encoding));
    }
    return out;
}

// Text must be exactly "0". A missing ret is refused, although numberOf alone would read it as 0.
bool ApiResponse::succeeded() const {
    if (ret.isString()) return ret.asString() == "0";
    if (ret.isIntegral()) return numberOf(ret) == 0;
    return false;
}

std::optional<ApiResponse> parseApiResponse(std::string_view reply, ReplyEncoding encoding) {
    auto root = parseJson(reply);
    if (!root || !root->isObject()) return std::nullopt;
    ApiResponse r;
    r.encoding = encoding;
    r.ret = memberOf(*root, "ret");
    r.code = memberOf(*root, "code");
    r.msg = textOf(memberOf(*root, "msg"), encoding);
    r.retData = memberOf(*root, "ret_data");
    // Moved last, because the memberOf calls above read from *root.
    r.root = std::move(*root);
    return r;
}

}  // namespace norvela
