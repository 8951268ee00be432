// What the engine changed in the system, in the user's state folder ("kestrune-<tag>.state"),
// written before each change is made: a "stop" after the engine was killed, or the next
// start, undoes it from here. Every undo is safe to repeat. The user can write the file, so
// what is read back is only a claim: the plumbing checks every field against what this
// engine itself would have made before it acts on any (validUndoRecord).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
    // Engine groups (absolute directories) that an earlier engine of this user and folder kept
    // for programs still running, taken over and diverted by this one's table.
    std::vector<std::string> kept;

    bool empty() const { return groupDir.empty() && table.empty() && mark == 0 && moved.empty() && kept.empty(); }
};

// The record in folder `dir`: nullopt when it is missing (why "missing"), is no plain file
// of this user, is too large or damaged (why says which).
std::optional<UndoRecord> readUndoRecord(int dir, const std::string& name, std::string* why = nullptr);
// Whole or not at all (temporary file in the same folder, then rename), 0600.
bool writeUndoRecord(int dir, const std::string& name, const UndoRecord& record);

// Whether a group path relative to the cgroup2 root is in canonical form: "/" or "/a/b",
// no empty, "." or ".." part, no control character.
bool canonicalGroupPath(const std::string& path);

}  // namespace norvela::proxyengine::plumbing
