/*
 * Keeps a two-level table of processes in step with the engine's reports and tells a sink about
 * each addition, change and removal. merge stamps a new generation and walks the report
 * recursively, updating entries it finds by pid and adding the others, with deeper descendants
 * stored flat under their top-level entry. reconcile then drops what that generation did not touch
 * or marked stale, so it has to follow the merge it belongs to. The name counters and registered
 * pids live beside the table and are pruned by their own rules.
 */
#include "engine/process_registry.h"

#include "common/text_codec.h"
#include "engine/json_util.h"

#include <algorithm>

namespace norvela {

int ProcessRegistry::merge(const Json::Value& report, const std::set<std::uint32_t>& running, std::uint32_t stamp,
                           std::int64_t now, const ProcessEventSink& sink) {
    // Two merges within one tick must still tell their reports apart.
    m_stamp = (stamp == m_stamp) ? stamp + 1 : stamp;
    // The stamp has already moved on here, so after a rejected report no entry carries the current
    // generation.
    if (!report.isObject() || report.isMember("error")) return 0;
    mergeObject(report, true, 0, running, now, sink);
    int count = 0;
    for (const Json::Value& member : report) {
        if (member.isObject()) ++count;
    }
    return count;
}

// Two levels are enough because children are stored flat. The pointer leads into the vectors and
// holds only until an entry is added or erased.
ProcessEntry* ProcessRegistry::findAnywhere(std::uint32_t pid) {
    for (ProcessEntry& top : m_table) {
        if (top.pid == pid) return &top;
        for (ProcessEntry& child : top.children) {
            if (child.pid == pid) return &child;
        }
    }
    return nullptr;
}

ProcessEntry* ProcessRegistry::topLevelFor(std::uint32_t parent) {
    for (ProcessEntry& top : m_table) {
        if (top.pid == parent) return &top;
    }
    // The parent is itself somebody's child: hang the process under that one's ancestor.
    for (ProcessEntry& top : m_table) {
        for (const ProcessEntry& child : top.children) {
            if (child.pid == parent) return &top;
        }
    }
    return nullptr;
}

bool ProcessRegistry::mergeObject(const Json::Value& object, bool topLevel, std::uint32_t parent,
                                  const std::set<std::uint32_t>& running, std::int64_t now,
                                  const ProcessEventSink& sink) {
    if (!object.isObject() || object.isMember("error")) return false;
    bool anyLive = false;
    for (const Json::Value& member : object) {  // jsoncpp keeps members in name order
        if (!member.isObject()) continue;
        const std::uint32_t pid = json::toUInt(json::member(member, "Pid"));
        const std::string reportedName = json::utf8ToAnsiFast(json::toText(json::member(member, "Name")));
        const bool live = running.count(pid) != 0;
        anyLive = anyLive || live;

        const std::string ipPort = json::toText(json::member(member, "Ip"));
        // The address ends at the first colon, so "host:443" gives "host"; a text without a colon
        // gives an empty address.
        const auto colon = ipPort.find(':');
        const std::string ip = colon == std::string::npos ? std::string() : ipPort.substr(0, colon);
        const std::string city = json::utf8ToAnsiFast(json::toText(json::member(member, "City")));
        const std::string carrier = json::utf8ToAnsiFast(json::toText(json::member(member, "Isp")));

        if (ProcessEntry* existing = findAnywhere(pid)) {
            existing->stale = !live;
            existing->generation = m_stamp;
            // Only address, city and carrier count as a change; an entry that merely turns stale
            // is updated silently. The event carries the numbered name but leaves imageName,
            // children, generation and stale at their defaults.
            if (existing->ip != ip || existing->city != city || existing->carrier != carrier) {
                existing->ip = ip;
                existing->city = city;
                existing->carrier = carrier;
                ProcessEntry change;
                change.parentPid = existing->parentPid;
                change.pid = pid;
                change.name = existing->name;
                change.startTime = existing->startTime;
                change.ip = ip;
                change.city = city;
                change.carrier = carrier;
                if (sink) sink(EngineEventKind::ProcessChanged, change);
            }
        } else {
            ProcessEntry entry;
            entry.parentPid = parent;
            entry.pid = pid;
            entry.ip = ip;
            entry.name = reportedName;
            entry.imageName = reportedName;
            entry.city = city;
            entry.carrier = carrier;
            entry.startTime = now;
            entry.stale = !live;
            entry.generation = m_stamp;
            if (topLevel) {
                // The first "a.exe" keeps its plain name and sets the counter to 1, the next
                // becomes "a.exe2", then "a.exe3". Numbers are not reused when a process goes,
                // only after clearTable.
                auto counter = m_nameCounters.find(reportedName);
                if (counter != m_nameCounters.end()) {
                    ++counter->second;
                    entry.name += std::to_string(counter->second);
                } else {
                    m_nameCounters[reportedName] = 1;
                }
                m_table.push_back(entry);
                if (sink) sink(EngineEventKind::ProcessAdded, entry);
            } else if (ProcessEntry* top = topLevelFor(parent)) {
                // The parent passed in may itself be stored as a child. If 10 sits under 5 and the
                // report lists 20 below 10, then 20 is stored under 5 with parentPid 5.
                entry.parentPid = top->pid;
                top->children.push_back(entry);
                if (sink) sink(EngineEventKind::ChildProcessAdded, entry);
            }
        }

        // Tested for known and new entries alike, and against the reported name, so a numbered
        // "a.exe2" still matches a registered "a.exe".
        if (registeredNames.count(reportedName)) registeredPids.insert(pid);

        const Json::Value& next = json::member(member, "Next");
        if (next.isObject()) {
            // Below the top level the same parent is handed on: for 10 > 20 > 30, both 20 and 30
            // arrive with parent 10, which keeps the children flat.
            if (mergeObject(next, false, topLevel ? pid : parent, running, now, sink)) anyLive = true;
        }
    }
    return anyLive;
}

void ProcessRegistry::reconcile(const std::set<std::uint32_t>& running, const ProcessEventSink& sink) {
    for (auto top = m_table.begin(); top != m_table.end();) {
        auto& children = top->children;
        // Children go first, so a stale top-level entry whose last child is dropped here can be
        // removed in the same pass. The sink is called before each erase, while the entry it
        // refers to still exists.
        for (auto child = children.begin(); child != children.end();) {
            if (child->generation == m_stamp && !child->stale) {
                ++child;
                continue;
            }
            if (sink) sink(EngineEventKind::ProcessGone, *child);
            child = children.erase(child);
        }
        if ((!top->stale && top->generation == m_stamp) || !children.empty()) {
            ++top;
            continue;
        }
        if (sink) sink(EngineEventKind::ProcessGone, *top);
        top = m_table.erase(top);
    }
    // Pruned against the running set, not the table, so a pid stays registered while its process
    // runs even if its entry was dropped.
    for (auto it = registeredPids.begin(); it != registeredPids.end();) {
        it = running.count(*it) ? std::next(it) : registeredPids.erase(it);
    }
}

void ProcessRegistry::clearTable() {
    m_table.clear();
    // With the counters gone, the next process of each name starts without a number again. The
    // stamp is kept, so the next merge still gets a different generation.
    m_nameCounters.clear();
}

// A child's pid yields its whole top-level entry, not the child alone. Being a copy, the result
// stays valid when the table changes later.
std::optional<ProcessEntry> ProcessRegistry::findTree(std::uint32_t pid) const {
    for (const ProcessEntry& top : m_table) {
        if (top.pid == pid) return top;
        for (const ProcessEntry& child : top.children) {
            if (child.pid == pid) return top;
        }
    }
    return std::nullopt;
}

}  // namespace norvela
