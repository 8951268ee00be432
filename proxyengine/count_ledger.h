// Which routed processes the client allowed to count toward the purchased number (state 7
// exchange). Written by the asking thread, read while a report is built.
#pragma once

#include "proxyengine/process_source.h"

#include <map>
#include <mutex>
#include <set>

namespace norvela::proxyengine {

enum class CountVerdict { Unasked, Pending, Granted, Refused };

class CountLedger {
public:
    CountVerdict verdict(const ProcessKey& process) const;
    // Marks an unasked process as waiting for its verdict; true when it was unasked.
    bool markPending(const ProcessKey& process);
    // Records the client's verdict; ignored for a process that ended while it was asked.
    void settle(const ProcessKey& process, bool granted);
    // Processes counted now: granted and still running.
    int grantedCount() const;
    // Forgets processes that ended.
    void retain(const std::set<ProcessKey>& alive);

private:
    mutable std::mutex m_verdictLock;  // guards m_verdicts
    std::map<ProcessKey, CountVerdict> m_verdicts;
};

}  // namespace norvela::proxyengine
