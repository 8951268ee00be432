// Choosing the processes to route.
#include "proxyengine/plumbing/process_mover.h"

#include <map>
#include <unordered_map>

namespace norvela::proxyengine::plumbing {

ProcessMover::ProcessMover(KernelPlumbing& plumbing, ProcessSource& processes, std::chrono::milliseconds every)
    : m_plumbing(plumbing), m_processes(processes), m_every(every) {}

ProcessMover::~ProcessMover() { stop(); }

void ProcessMover::setNames(const NameList& names) {
    {
        const std::lock_guard lock(m_namesLock);
        m_names = names;
    }
    m_wake.notify_all();
}

void ProcessMover::start() {
    if (m_thread.joinable()) return;
    m_thread = std::thread([this] {
        std::unique_lock lock(m_namesLock);
        while (!m_stop) {
            lock.unlock();
            scanOnce();
            lock.lock();
            m_wake.wait_for(lock, m_every, [this] { return m_stop; });
        }
    });
}

void ProcessMover::stop() {
    {
        const std::lock_guard lock(m_namesLock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void ProcessMover::scanOnce() {
    NameList names;
    {
        const std::lock_guard lock(m_namesLock);
        names = m_names;
    }
    if (names.empty()) return;
    const auto snapshot = m_processes.snapshot();
    std::unordered_map<int, const ProcessInfo*> byPid;
    std::unordered_map<int, std::vector<const ProcessInfo*>> children;
    std::set<ProcessKey> alive;
    for (const auto& p : snapshot) {
        byPid.emplace(p.pid, &p);
        alive.insert(p.key());
    }
    for (const auto& p : snapshot) {
        if (p.ppid != p.pid && byPid.contains(p.ppid)) children[p.ppid].push_back(&p);
    }
    std::erase_if(m_handled, [&](const ProcessKey& k) { return !alive.contains(k); });

    // The same tree the report shows: a named process with no named ancestor, and all below it.
    auto routedAncestor = [&](const ProcessInfo& p) {
        std::set<int> seen{p.pid};
        for (int pid = p.ppid;;) {
            const auto it = byPid.find(pid);
            if (it == byPid.end() || !seen.insert(pid).second) return false;
            if (names.match(*it->second)) return true;
            pid = it->second->ppid;
        }
    };
    for (const auto& p : snapshot) {
        if (!names.match(p) || routedAncestor(p)) continue;
        std::vector<ProcessInfo> fresh;
        std::vector<const ProcessInfo*> pending{&p};
        std::set<int> seen{p.pid};
        while (!pending.empty()) {
            const ProcessInfo* q = pending.back();
            pending.pop_back();
            if (q != &p && !m_handled.contains(q->key())) fresh.push_back(*q);
            if (const auto it = children.find(q->pid); it != children.end()) {
                for (const ProcessInfo* c : it->second) {
                    if (seen.insert(c->pid).second) pending.push_back(c);
                }
            }
        }
        if (m_handled.contains(p.key()) && fresh.empty()) continue;
        m_plumbing.moveProgram(p, fresh);
        m_handled.insert(p.key());
        for (const auto& f : fresh) m_handled.insert(f.key());
    }
}

}  // namespace norvela::proxyengine::plumbing
