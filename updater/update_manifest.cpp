/*
 * Turns the client's hand-over file into an UpdateManifest and tells which version a folder holds.
 * Reading fails when the file cannot be opened or is not a JSON object. A field that is absent or
 * of the wrong type becomes an empty string, or 0 for the size, without an error here.
 */
#include "updater/update_manifest.h"

#include "common/build_config.h"

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace norvela::updater {

std::optional<UpdateManifest> readUpdateManifest(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "找不到更新信息文件 update.ini";
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string problem;
    std::istringstream stream(text.str());
    if (!Json::parseFromStream(builder, stream, &root, &problem) || !root.isObject()) {
        *error = "更新信息文件 update.ini 无法读取";
        return std::nullopt;
    }
    auto textOf = [&](const char* key) {
        const Json::Value& v = root[key];
        return v.isString() ? v.asString() : std::string();
    };
    UpdateManifest m;
    m.title = textOf("title");
    m.content = textOf("content");
    m.downloadUrl = textOf("download_exe");
    m.version = textOf("version");
    m.sha256 = textOf("sha256");
    m.signature = textOf("signature");
    const Json::Value& size = root["size"];
    if (size.isUInt64()) m.size = size.asUInt64();
    else if (size.isString()) {
        try {
            std::size_t used = 0;
            // stoull stops at the first character that is no digit, so "12MB" gives 12 with used
            // at 2 of 4, and the size falls back to 0.
            m.size = std::stoull(size.asString(), &used);
            if (used != size.asString().size()) m.size = 0;
        } catch (const std::exception&) {
            m.size = 0;
        }
    }
    return m;
}

std::string installedVersion(const std::string& programFolder) {
    std::ifstream in(std::filesystem::path(programFolder) / kVersionFileName);
    std::string line;
    if (in && std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // A line left blank by the trimming falls through to the build's version.
        if (!line.empty()) return line;
    }
    return build::kVersion;
}

}  // namespace norvela::updater
