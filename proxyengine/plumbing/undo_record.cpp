// The engine's undo record as JSON.
#include "proxyengine/plumbing/undo_record.h"

#include "proxyengine/state_folder.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace norvela::proxyengine::plumbing {

// Works in two steps: the text has to parse to a JSON object, then each field is read through
// helpers that share one ok flag. A single bad field drops the whole record, so a caller gets
// either a complete record or nullopt. A missing member is no error and takes its default, which
// is how a record written without "kept" reads back.
std::optional<UndoRecord> readUndoRecord(int dir, const std::string& name, std::string* why) {
    const auto content = readOwnFile(dir, name, 1 << 20, why);
    if (!content) return std::nullopt;
    const std::string& s = *content;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string error;
    if (!reader->parse(s.data(), s.data() + s.size(), &root, &error) || !root.isObject()) {
        if (why) *why = "damaged";
        return std::nullopt;
    }
    // Members of the wrong type make the whole record damaged rather than throw.
    auto text = [&](const Json::Value& v, const char* key, const char* fallback, bool* ok) {
        // Looking up a const Json::Value inserts nothing and gives null for an absent key, so a
        // missing member and an explicit null both take the fallback.
        const Json::Value& m = v[key];
        if (m.isNull()) return std::string(fallback);
        if (!m.isString()) *ok = false;
        return m.isString() ? m.asString() : std::string();
    };
    auto number = [&](const Json::Value& v, const char* key, bool* ok) -> std::uint64_t {
        const Json::Value& m = v[key];
        if (m.isNull()) return 0;
        if (!m.isUInt64()) {
            *ok = false;
            return 0;
        }
        return m.asUInt64();
    };
    bool ok = true;
    UndoRecord r;
    r.groupDir = text(root, "group", "", &ok);
    r.table = text(root, "table", "", &ok);
    const std::uint64_t mark = number(root, "mark", &ok), routeTable = number(root, "routeTable", &ok),
                        priority = number(root, "priority", &ok);
    // Checked before the casts below, which would cut silently: 0x100000001 would turn into 1.
    if (mark > 0xffffffffu || routeTable > 0xffffffffu || priority > 0xffffffffu) ok = false;
    r.mark = static_cast<std::uint32_t>(mark);
    r.routeTable = static_cast<std::uint32_t>(routeTable);
    r.priority = static_cast<std::uint32_t>(priority);
    r.netns = text(root, "netns", "", &ok);
    const Json::Value& moved = root["moved"];
    if (moved.isObject()) {
        for (const auto& key : moved.getMemberNames()) {
            const Json::Value& m = moved[key];
            char* end = nullptr;
            // The whole key has to be a decimal pid: "12x" leaves end at the x, and an empty key
            // gives 0, which the lower bound refuses along with pid 1.
            const long pid = std::strtol(key.c_str(), &end, 10);
            if (pid <= 1 || pid > 0x3fffffff || *end != '\0' || !m.isObject()) {
                ok = false;
                continue;
            }
            r.moved[static_cast<int>(pid)] = {number(m, "start", &ok), text(m, "from", "/", &ok), text(m, "program", "", &ok)};
        }
    } else if (!moved.isNull()) {
        ok = false;
    }
    const Json::Value& kept = root["kept"];
    // An absent list is fine; one with more than 64 entries makes the record damaged.
    if (kept.isArray() && kept.size() <= 64) {
        for (const auto& k : kept) {
            if (!k.isString()) ok = false;
            else r.kept.push_back(k.asString());
        }
    } else if (!kept.isNull()) {
        ok = false;
    }
    if (!ok) {
        if (why) *why = "damaged";
        return std::nullopt;
    }
    return r;
}

bool canonicalGroupPath(const std::string& path) {
    // The root has to pass here, because the test for a trailing slash below would refuse it.
    if (path == "/") return true;
    if (path.empty() || path.size() > 4096 || path[0] != '/' || path.back() == '/') return false;
    for (char c : path) {
        // Without the cast, bytes of 0x80 and above would be negative where char is signed and
        // would count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    std::size_t at = 1;
    // Takes one part per turn. In "/a//b" the first part is "a" and at moves to 3, where the next
    // slash stands at once, so the second part is empty and the path is refused.
    while (at <= path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

bool writeUndoRecord(int dir, const std::string& name, const UndoRecord& record) {
    Json::Value root(Json::objectValue);
    root["group"] = record.groupDir;
    root["table"] = record.table;
    root["mark"] = record.mark;
    root["routeTable"] = record.routeTable;
    root["priority"] = record.priority;
    root["netns"] = record.netns;
    Json::Value moved(Json::objectValue);
    for (const auto& [pid, m] : record.moved) {
        Json::Value v(Json::objectValue);
        // Names the 64-bit constructor, so the choice stays clear where uint64_t is another
        // integer type.
        v["start"] = Json::UInt64(m.startTicks);
        v["from"] = m.fromGroup;
        v["program"] = m.program;
        // JSON member names are strings, so the pid goes out as decimal text, which readUndoRecord
        // turns back with strtol.
        moved[std::to_string(pid)] = v;
    }
    root["moved"] = moved;
    if (!record.kept.empty()) {
        Json::Value kept(Json::arrayValue);
        for (const auto& k : record.kept) kept.append(k);
        root["kept"] = kept;
    }
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), root);

    return writeOwnFile(dir, name, text);
}

}  // namespace norvela::proxyengine::plumbing
