// The relay's probe times.
#include "proxyengine/relay/probe_schedule.h"

#include <algorithm>
#include <set>

namespace norvela::proxyengine::relay {

// A downMax below downFirst is raised to it, so the first wait is never cut short.
ProbeSchedule::ProbeSchedule(Clock::duration upEvery, Clock::duration downFirst, Clock::duration downMax)
    : m_upEvery(upEvery), m_downFirst(downFirst), m_downMax(std::max(downMax, downFirst)) {}

void ProbeSchedule::setLines(const std::vector<std::string>& addresses, Clock::time_point now) {
    const std::set<std::string> wanted(addresses.begin(), addresses.end());
    std::erase_if(m_lines, [&](const auto& entry) { return !wanted.contains(entry.first); });
    // try_emplace leaves a line already present untouched, so its due time and failure count
    // survive a change of the list.
    for (const auto& address : wanted) m_lines.try_emplace(address, Entry{now, 0});
}

std::optional<ProbeSchedule::Clock::time_point> ProbeSchedule::result(const std::string& address, bool up,
                                                                      Clock::time_point now) {
    const auto it = m_lines.find(address);
    if (it == m_lines.end()) return std::nullopt;
    Entry& e = it->second;
    if (up) {
        e.failures = 0;
        e.due = now + m_upEvery;
        return e.due;
    }
    ++e.failures;
    Clock::duration wait = m_downFirst;
    // Doubling stops once the limit is reached, so a long row of failures cannot overflow the
    // wait. With 3 s and 60 s, the fifth failure waits 48 s; the sixth reaches 96 s and is cut to
    // 60 s.
    for (int i = 1; i < e.failures && wait < m_downMax; ++i) wait *= 2;
    e.due = now + std::min(wait, m_downMax);
    return e.due;
}

// Lines come out in address order, not by due time, because the map is sorted by address.
std::vector<std::string> ProbeSchedule::takeDue(Clock::time_point now, Clock::duration slack) {
    std::vector<std::string> due;
    for (auto& [address, e] : m_lines) {
        if (e.due > now + slack) continue;
        due.push_back(address);
        e.due = now + m_downMax;  // the result sets the real time
    }
    return due;
}

// Looks at every line for the same reason. Lines taken but still without a result count with their
// provisional time.
std::optional<ProbeSchedule::Clock::time_point> ProbeSchedule::next() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& [_, e] : m_lines) {
        if (!earliest || e.due < *earliest) earliest = e.due;
    }
    return earliest;
}

}  // namespace norvela::proxyengine::relay
