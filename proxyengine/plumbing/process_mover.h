// Finds the processes of the routed programs and has them put into their groups: a scan of
// /proc at start and then every few hundred milliseconds (the process-events connector
// only speaks in the initial network namespace, where a test's engine does not live).
#pragma once

#include "proxyengine/plumbing/kernel_plumbing.h"
#include "proxyengine/process_source.h"
#include "proxyengine/report_builder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace norvela::proxyengine::plumbing {

class ProcessMover {
public:
    ProcessMover(KernelPlumbing& plumbing, ProcessSource& processes, std::chrono::milliseconds every);
    ~ProcessMover();
    ProcessMover(const ProcessMover&) = delete;
    ProcessMover& operator=(const ProcessMover&) = delete;

    void setNames(const NameList& names);
    void start();
    void stop();
    // One pass (the thread's work; tests call it directly).
    void scanOnce();

private:
    KernelPlumbing& m_plumbing;
    ProcessSource& m_processes;
    std::chrono::milliseconds m_every;

    std::mutex m_namesLock;  // guards m_names and m_stop
    std::condition_variable m_wake;
    NameList m_names;
    bool m_stop = false;
    std::set<ProcessKey> m_handled;  // scanning thread only
    std::thread m_thread;
};

}  // namespace norvela::proxyengine::plumbing
