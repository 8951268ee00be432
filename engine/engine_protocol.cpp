#include "engine/engine_protocol.h"

#include "common/text_codec.h"
#include "engine/json_util.h"

#include <json/value.h>

namespace norvela {

std::string queryProcessesText() { return R"({"code":5})"; }

std::string commandText(int code, std::string_view codestrUtf8) {
    Json::Value root(Json::objectValue);
    root["code"] = code;
    root["codestr"] = Json::Value(codestrUtf8.data(), codestrUtf8.data() + codestrUtf8.size());
    return json::styled(root);
}

std::string addLinesText(const std::vector<const LineInfo*>& batch) {
    Json::Value array(Json::arrayValue);
    for (const LineInfo* line : batch) {
        Json::Value item(Json::objectValue);
        item["ip"] = line->ip;
        item["port"] = line->port;
        item["city"] = ansiToUtf8(line->city);
        item["isp"] = ansiToUtf8(line->isp);
        array.append(item);
    }
    return commandText(kCodeAddLines, json::styled(array));
}

std::string removeLineText(std::string_view ip) {
    std::string text = commandText(kCodeRemoveLine, ip);
    const auto last = text.rfind('}');
    if (last != std::string::npos) text.resize(last + 1);
    return text;
}

std::optional<EngineMessage> parseEngineDatagram(std::string_view bytes, DatagramError* error) {
    auto fail = [&](DatagramError e) -> std::optional<EngineMessage> {
        if (error) *error = e;
        return std::nullopt;
    };
    if (bytes.empty()) return fail(DatagramError::Empty);
    if (bytes.size() > kMaxEngineDatagram) return fail(DatagramError::TooLong);
    EngineMessage message;
    message.text = utf8ToAnsi(bytes);
    auto value = json::parse(message.text);
    if (!value) return fail(DatagramError::NotJson);
    if (!value->isObject()) return fail(DatagramError::NotObject);
    message.value = std::move(*value);
    if (error) *error = DatagramError::None;
    return message;
}

int leadingNumber(std::string_view text) {
    long long n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        if (n > 1000000000) return 1000000000;
    }
    return static_cast<int>(n);
}

}  // namespace norvela
