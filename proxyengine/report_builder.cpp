// Building the process report.
#include "proxyengine/report_builder.h"

#include "proxyengine/engine_args.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

namespace norvela::proxyengine {

namespace {

// Turns a process snapshot into a nested JSON report, and a report into text of limited size.
// Builder indexes the snapshot by pid and parent, picks the listed processes without a listed
// ancestor, takes a pool line for each and hands it down to the descendants. On the way the count
// ledger decides whether a process on the statistics list may appear. Pool and ledger belong to
// the caller and carry state from one build to the next.
bool startsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && sameNameIgnoringCase(text.substr(0, prefix.size()), prefix);
}

constexpr std::size_t kTaskNameBytes = 15;

// Zero padding makes the text order of the member names their numeric order: 000009 sorts before
// 000010, while 9 would sort after 10.
std::string memberName(int index) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06d", index);
    return buf;
}

// The pid breaks ties between equal start times, so the same snapshot gives the same order.
bool olderFirst(const ProcessInfo* a, const ProcessInfo* b) {
    return a->startTicks != b->startTicks ? a->startTicks < b->startTicks : a->pid < b->pid;
}

// Serves a single build, since build moves the result out. It keeps pointers into the snapshot and
// references to the other arguments, so all of them must outlive it.
class Builder {
public:
    Builder(const std::vector<ProcessInfo>& snapshot, const NameList& apps, const NameList& statistics,
            LinePool& pool, CountLedger& ledger, const ThroughLine& throughLine)
        : m_apps(apps), m_statistics(statistics), m_pool(pool), m_ledger(ledger), m_throughLine(throughLine) {
        for (const auto& p : snapshot) {
            m_byPid.emplace(p.pid, &p);
            m_alive.insert(p.key());
        }
        // A second pass, because a child may stand before its parent in the snapshot. A process
        // that is its own parent, or whose parent is absent, is linked under nobody.
        for (const auto& p : snapshot) {
            if (p.ppid != p.pid && m_byPid.contains(p.ppid)) m_children[p.ppid].push_back(&p);
        }
        for (auto& [pid, list] : m_children) std::sort(list.begin(), list.end(), olderFirst);
        m_snapshot = &snapshot;
    }

    BuiltReport build() {
        // Done before the early return, so ended processes are forgotten even when the report
        // stays empty.
        m_ledger.retain(m_alive);
        m_pool.retain(m_alive);
        if (m_pool.empty() || m_apps.empty()) return std::move(m_out);

        std::vector<const ProcessInfo*> tops;
        for (const auto& p : *m_snapshot) {
            if (m_apps.match(p) && !hasRoutedAncestor(p)) tops.push_back(&p);
        }
        std::sort(tops.begin(), tops.end(), olderFirst);
        int index = 0;
        for (const ProcessInfo* top : tops) {
            // Checked before a line is requested, so a held process does not use up a turn of the
            // pool.
            if (!mayCount(*top)) continue;
            const auto line = m_pool.lineFor(top->key());
            if (!line) break;
            std::set<int> visited{top->pid};
            m_out.report[memberName(index++)] = entry(*top, *line, visited);
        }
        return std::move(m_out);
    }

private:
    // Walks up the parent links until a listed ancestor, a missing parent or a pid already seen.
    // The last case ends rings: with 100 and 101 as each other's parents and both listed, each
    // finds the other and neither becomes a top.
    bool hasRoutedAncestor(const ProcessInfo& p) const {
        std::set<int> seen{p.pid};
        int pid = p.ppid;
        while (true) {
            const auto it = m_byPid.find(pid);
            if (it == m_byPid.end() || !seen.insert(pid).second) return false;
            if (m_apps.match(*it->second)) return true;
            pid = it->second->ppid;
        }
    }

    // A process named in the count list shows only once the client allowed it.
    bool mayCount(const ProcessInfo& p) {
        const std::string* counted = m_statistics.match(p);
        if (!counted) return true;
        switch (m_ledger.verdict(p.key())) {
        case CountVerdict::Granted:
            return true;
        case CountVerdict::Unasked:
            // The question is added only if markPending returns true, so repeated builds do not
            // ask again about a waiting process.
            if (m_ledger.markPending(p.key())) m_out.toAsk.emplace_back(p.key(), *counted);
            break;
        case CountVerdict::Pending:
        case CountVerdict::Refused:
            break;
        }
        // Counts the held process alone; its descendants are left out without being counted.
        ++m_out.held;
        return false;
    }

    std::string nameOf(const ProcessInfo& p) const {
        if (const std::string* n = m_statistics.match(p)) return *n;
        if (const std::string* n = m_apps.match(p)) return *n;
        return p.displayName();
    }

    Json::Value entry(const ProcessInfo& p, const PoolLine& line, std::set<int>& visited) {
        Json::Value e(Json::objectValue);
        e["Pid"] = Json::UInt(p.pid);
        e["Name"] = nameOf(p);
        // Asked for each process separately, so a child can show the line while its top does not.
        if (!m_throughLine || m_throughLine(p)) {
            e["Ip"] = line.address();
            e["City"] = line.city;
            e["Isp"] = line.isp;
        }
        ++m_out.reported;
        Json::Value next(Json::objectValue);
        int index = 0;
        if (const auto it = m_children.find(p.pid); it != m_children.end()) {
            for (const ProcessInfo* child : it->second) {
                // The set is shared by the whole tree under one top, so a ring in the parent links
                // cannot recurse endlessly.
                if (!visited.insert(child->pid).second) continue;
                if (!mayCount(*child)) continue;  // its descendants go with it
                next[memberName(index++)] = entry(*child, line, visited);
            }
        }
        if (!next.empty()) e["Next"] = next;
        return e;
    }

    const NameList& m_apps;
    const NameList& m_statistics;
    LinePool& m_pool;
    CountLedger& m_ledger;
    const ThroughLine& m_throughLine;
    const std::vector<ProcessInfo>* m_snapshot = nullptr;
    std::unordered_map<int, const ProcessInfo*> m_byPid;
    std::unordered_map<int, std::vector<const ProcessInfo*>> m_children;
    std::set<ProcessKey> m_alive;
    BuiltReport m_out;
};

}  // namespace

NameList::NameList(const std::vector<std::string>& names) {
    // Going through add drops empty names and repeats; the first spelling of a name is the one
    // kept.
    for (const auto& n : names) add(n);
}

bool NameList::add(const std::string& name) {
    if (name.empty()) return false;
    for (const auto& n : m_names) {
        if (sameNameIgnoringCase(n, name)) return false;
    }
    m_names.push_back(name);
    return true;
}

bool NameList::remove(const std::string& name) {
    return std::erase_if(m_names, [&](const std::string& n) { return sameNameIgnoringCase(n, name); }) > 0;
}

// The result points into m_names, so it is valid only until the list changes.
const std::string* NameList::match(const ProcessInfo& process) const {
    for (const auto& n : m_names) {
        if (sameNameIgnoringCase(n, process.exeName) || sameNameIgnoringCase(n, process.argv0Name) ||
            sameNameIgnoringCase(n, process.comm)) {
            return &n;
        }
    }
    // The prefix comparison comes after the whole names have failed, and only without an
    // executable name to compare. "averyveryverylo" then matches "averyveryverylongname.exe".
    if (process.comm.size() == kTaskNameBytes && process.exeName.empty()) {
        for (const auto& n : m_names) {
            if (startsWithIgnoringCase(n, process.comm)) return &n;
        }
    }
    return nullptr;
}

BuiltReport buildReport(const std::vector<ProcessInfo>& snapshot, const NameList& apps, const NameList& statistics,
                        LinePool& pool, CountLedger& ledger, const ThroughLine& throughLine) {
    return Builder(snapshot, apps, statistics, pool, ledger, throughLine).build();
}

std::string reportText(const Json::Value& report, std::size_t limit, int* dropped) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    int cut = 0;
    std::string text = "{";
    if (report.isObject()) {
        // Members in name order, which is age order; the youngest are left out first.
        const auto names = report.getMemberNames();
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string member = Json::writeString(builder, Json::Value(names[i])) + ":" +
                                       Json::writeString(builder, report[names[i]]);
            // Room is needed for a comma unless this is the first member, and for the closing
            // brace. A first member of 10 bytes needs 1 + 0 + 10 + 1 = 12, a second one 11 + 1 +
            // 10 + 1 = 23.
            const std::size_t needed = text.size() + (text.size() > 1 ? 1 : 0) + member.size() + 1;
            if (needed > limit) {
                // Stops at the first member that does not fit, even if a later one is shorter, so
                // what remains is an unbroken run of the oldest.
                cut = static_cast<int>(names.size() - i);
                break;
            }
            if (text.size() > 1) text += ',';
            text += member;
        }
    }
    text += '}';
    if (dropped) *dropped = cut;
    return text;
}

}  // namespace norvela::proxyengine
