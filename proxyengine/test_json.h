// Helpers shared by the engine's tests: reading JSON texts and writing the
// client's commands.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>

namespace norvela::proxyengine::test {

// The parsed text, or a null value when it is not JSON.
inline Json::Value parse(const std::string& text) {
    Json::Value v;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &v, nullptr)) return Json::Value();
    return v;
}

// The client's styled {"code":n,"codestr":...} text.
inline std::string command(int code, const std::string& codestr) {
    Json::Value v(Json::objectValue);
    v["code"] = code;
    v["codestr"] = codestr;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    return Json::writeString(builder, v) + "\n";
}

}  // namespace norvela::proxyengine::test
