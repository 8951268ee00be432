// Written from the header rules themselves rather than shared with the client, so the two
// sides check each other.
#include "devservice/request_check.h"

#include "common/md5.h"

#include <charconv>
#include <cstdlib>

namespace norvela::devservice {
namespace {

// Recomputes the digest over a request's headers and decides whether the request is accepted. The
// check runs in stages: required headers, timestamp, device identifier, signature, and the first
// failure supplies the message. The presence stage must stay first, because later stages read the
// map with at(), which throws on a missing name.
bool isSessionHeader(std::string_view name) {
    return name == "tl-session-id" || name == "tl-uid" || name == "tl-username";
}

}  // namespace

std::string computeRequestSignature(const HeaderValues& values, std::string_view salt) {
    // std::map orders by the bytes of the name, which is the order the digest needs.
    std::map<std::string, std::string> ordered;
    // Stops one short of the end to leave out "tl-sign", which carries the digest itself. This
    // relies on that name staying last in the array.
    for (std::size_t i = 0; i + 1 < kSignedHeaderNames.size(); ++i) {
        const std::string name(kSignedHeaderNames[i]);
        auto it = values.find(name);
        ordered[name] = it == values.end() ? std::string() : it->second;
    }
    std::string text;
    for (const auto& [name, value] : ordered) {
        // Skipping empty values makes an absent header and an empty one give the same digest.
        if (value.empty()) continue;
        if (!text.empty()) text += '&';
        text += name;
        text += '=';
        text += value;
    }
    // The salt follows the last value directly, with no "&" between.
    text += salt;
    return md5Hex(text);
}

bool isDeviceId(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

HeaderCheckResult checkSignedHeaders(const HeaderValues& values, std::string_view salt, std::int64_t now) {
    for (std::string_view name : kSignedHeaderNames) {
        // Session headers may be absent here but still enter the digest, so a value added after
        // signing is refused.
        if (isSessionHeader(name)) continue;
        auto it = values.find(std::string(name));
        if (it == values.end() || it->second.empty())
            return {false, "请求头缺失: " + std::string(name) + " (missing header " + std::string(name) + ")"};
    }
    const std::string& stampText = values.at("tl-timestamp");
    std::int64_t stamp = 0;
    const char* first = stampText.data();
    const char* last = first + stampText.size();
    auto [ptr, ec] = std::from_chars(first, last, stamp);
    // from_chars stops at the first character it can't use, so "17e8" parses as 17 with ptr short
    // of the end; comparing ptr with last refuses it. Numbers too large for 64 bits come back
    // through ec.
    if (ec != std::errc() || ptr != last)
        return {false, "请求时间戳无效 (tl-timestamp is not a number)"};
    if (std::llabs(now - stamp) > kTimestampWindowSeconds)
        return {false, "请求时间戳已过期，请校准系统时间 (tl-timestamp outside 5 minutes)"};
    if (!isDeviceId(values.at("tl-union-id")))
        return {false, "设备标识无效 (tl-union-id must be 32 lower-case hex digits)"};
    if (values.at("tl-sign") != computeRequestSignature(values, salt))
        return {false, "请求签名错误 (tl-sign does not match)"};
    return {true, {}};
}

}  // namespace norvela::devservice
