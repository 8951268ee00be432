// Verdicts of the count exchange.
#include "proxyengine/count_ledger.h"

#include <algorithm>

namespace norvela::proxyengine {

CountVerdict CountLedger::verdict(const ProcessKey& process) const {
    std::lock_guard lock(m_verdictLock);
    const auto it = m_verdicts.find(process);
    // Unasked is never stored; a missing entry stands for it.
    return it == m_verdicts.end() ? CountVerdict::Unasked : it->second;
}

bool CountLedger::markPending(const ProcessKey& process) {
    std::lock_guard lock(m_verdictLock);
    // emplace leaves an existing verdict alone, and the one lock makes check and mark a single
    // step: of two callers only one gets true.
    return m_verdicts.emplace(process, CountVerdict::Pending).second;
}

void CountLedger::settle(const ProcessKey& process, bool granted) {
    std::lock_guard lock(m_verdictLock);
    const auto it = m_verdicts.find(process);
    // A second answer is ignored too: the first verdict stands until retain drops the entry.
    if (it == m_verdicts.end() || it->second != CountVerdict::Pending) return;
    it->second = granted ? CountVerdict::Granted : CountVerdict::Refused;
}

int CountLedger::grantedCount() const {
    std::lock_guard lock(m_verdictLock);
    return static_cast<int>(std::count_if(m_verdicts.begin(), m_verdicts.end(),
                                          [](const auto& e) { return e.second == CountVerdict::Granted; }));
}

void CountLedger::retain(const std::set<ProcessKey>& alive) {
    std::lock_guard lock(m_verdictLock);
    // A forgotten process reads as Unasked again, so markPending would accept the same key afresh.
    std::erase_if(m_verdicts, [&](const auto& e) { return !alive.contains(e.first); });
}

}  // namespace norvela::proxyengine
