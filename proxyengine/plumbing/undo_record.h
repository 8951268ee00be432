// What the engine changed in the system, on disk beside it ("kestrune.state"), written
// before each change is made: a "stop" after the engine was killed, or the next start,
// undoes it from here. Every undo is safe to repeat.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace norvela::proxyengine::plumbing {

struct MovedProcess {
    std::uint64_t startTicks = 0;
    std::string fromGroup;  // cgroup path relative to the cgroup2 root, "/" for the root
    std::string program;    // sub-group it went into
};

struct UndoRecord {
    std::string groupDir;       // absolute directory of the engine's group ("" when none)
    std::string table;          // nftables table (inet family)
    std::uint32_t mark = 0;     // with routeTable and priority: the policy rule and its route
    std::uint32_t routeTable = 0;
    std::uint32_t priority = 0;
    std::string netns;          // network namespace the table and routes live in ("net:[...]")
    std::map<int, MovedProcess> moved;  // by pid

    bool empty() const { return groupDir.empty() && table.empty() && mark == 0 && moved.empty(); }
};

std::optional<UndoRecord> readUndoRecord(const std::string& path);
// Whole or not at all (temporary file in the same folder, then rename).
bool writeUndoRecord(const std::string& path, const UndoRecord& record);

}  // namespace norvela::proxyengine::plumbing
