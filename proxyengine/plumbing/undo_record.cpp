// The engine's undo record as JSON.
#include "proxyengine/plumbing/undo_record.h"

#include <json/json.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace norvela::proxyengine::plumbing {

std::optional<UndoRecord> readUndoRecord(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string why;
    if (!reader->parse(s.data(), s.data() + s.size(), &root, &why) || !root.isObject()) return std::nullopt;
    UndoRecord r;
    r.groupDir = root.get("group", "").asString();
    r.table = root.get("table", "").asString();
    r.mark = root.get("mark", 0).asUInt();
    r.routeTable = root.get("routeTable", 0).asUInt();
    r.priority = root.get("priority", 0).asUInt();
    r.netns = root.get("netns", "").asString();
    const Json::Value& moved = root["moved"];
    if (moved.isObject()) {
        for (const auto& key : moved.getMemberNames()) {
            const Json::Value& m = moved[key];
            const int pid = std::atoi(key.c_str());
            if (pid <= 0 || !m.isObject()) continue;
            r.moved[pid] = {m.get("start", 0).asUInt64(), m.get("from", "/").asString(), m.get("program", "").asString()};
        }
    }
    return r;
}

bool writeUndoRecord(const std::string& path, const UndoRecord& record) {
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
        v["start"] = Json::UInt64(m.startTicks);
        v["from"] = m.fromGroup;
        v["program"] = m.program;
        moved[std::to_string(pid)] = v;
    }
    root["moved"] = moved;
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), root);

    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    // No fsync: what the record undoes (groups, tables, routes) does not outlive a reboot
    // either, and a killed engine's writes are in the page cache all the same.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace norvela::proxyengine::plumbing
