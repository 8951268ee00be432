// The client's picture of the processes the engine routes: merged from each process report
// of the engine, with numbering of repeated names, stale marks and children kept under
// their top-level ancestor. Not thread-safe by itself: the engine channel holds its table
// lock around every call.
#pragma once

#include "engine/engine_events.h"
#include "engine/process_entry.h"

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvela {

// Receives a copy of each changed entry (kinds ProcessAdded, ChildProcessAdded,
// ProcessChanged, ProcessGone).
using ProcessEventSink = std::function<void(EngineEventKind kind, const ProcessEntry& entry)>;

class ProcessRegistry {
public:
    // Merges a parsed process report (an object of members {Pid, Name, Ip, City, Isp, Next}).
    // `running` holds the pids alive at the query, `stamp` becomes the current generation,
    // `now` the start time of new entries. Texts arrive in UTF-8 and are kept in the ANSI
    // code page. Returns the number of top-level processes the report lists (0 for a report
    // with "error" or one that is not an object).
    int merge(const Json::Value& report, const std::set<std::uint32_t>& running, std::uint32_t stamp,
              std::int64_t now, const ProcessEventSink& sink);
    // Drops entries not reported by the last merge or reported while not running; a
    // top-level entry with children stays. Then forgets registered pids not in `running`.
    void reconcile(const std::set<std::uint32_t>& running, const ProcessEventSink& sink);

    // Clears the table and the name counters (engine stopped); registered names and pids stay.
    void clearTable();
    // The top-level entry with this pid or with a child of this pid, copied.
    std::optional<ProcessEntry> findTree(std::uint32_t pid) const;

    const std::vector<ProcessEntry>& table() const { return m_table; }
    std::uint32_t stamp() const { return m_stamp; }

    // Names that count toward the purchased limit, and the live pids reported with them.
    std::set<std::string> registeredNames;
    std::set<std::uint32_t> registeredPids;

private:
    bool mergeObject(const Json::Value& object, bool topLevel, std::uint32_t parent,
                     const std::set<std::uint32_t>& running, std::int64_t now, const ProcessEventSink& sink);
    ProcessEntry* findAnywhere(std::uint32_t pid);
    ProcessEntry* topLevelFor(std::uint32_t parent);

    std::vector<ProcessEntry> m_table;
    std::map<std::string, int> m_nameCounters;
    std::uint32_t m_stamp = 0;
};

}  // namespace norvela
