// Finds the processes of the routed programs and has them put into their groups: a scan of
// /proc at start, then at every start of a program with a routed name that the kernel's
// process-events connector reports, or that a process takes by renaming itself (with a
// slow safety scan), and every few hundred
// milliseconds where the connector cannot be heard (it only speaks in the initial network
// namespace, where a test's engine does not live).
#pragma once

#include "proxyengine/count_ledger.h"
#include "proxyengine/plumbing/kernel_plumbing.h"
#include "proxyengine/process_source.h"
#include "proxyengine/report_builder.h"

#include <linux/filter.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace norvela::proxyengine::plumbing {

// A socket filter for the connector's socket that keeps only exec events and renames of a
// process's main thread: forks, exits, thread renames and the rest never wake the engine
// (the kernel drops them while it sends).
std::vector<sock_filter> programEventFilter();

// Subscribes to process events with that filter; -1 where the connector cannot be heard
// (another network namespace, no CAP_NET_ADMIN, no connector in the kernel).
int openProcessEvents();

class ProcessMover {
public:
    // every: between scans where no connector is heard; safetyScan: between scans while it is.
    ProcessMover(ProgramGroups& plumbing, ProcessSource& processes, const CountLedger& ledger,
                 std::chrono::milliseconds every, std::chrono::milliseconds safetyScan = std::chrono::seconds(30));
    ~ProcessMover();
    ProcessMover(const ProcessMover&) = delete;
    ProcessMover& operator=(const ProcessMover&) = delete;

    void setNames(const NameList& names, const NameList& counted);
    // true when the connector is heard, false when it falls back to scanning every few hundred ms.
    bool start();
    void stop();
    // Scans once more soon (a counted program may be routed now). Any thread.
    void scanSoon();
    // Called on the mover's thread when the connector told of a start (or a rename) of a
    // routed name, or that it lost events. Set before start().
    void setOnProgramStart(std::function<void()> onStart) { m_onStart = std::move(onStart); }
    // Where the connector's socket comes from (subscribing takes a right the mover need not
    // hold); unset, the mover opens it itself. Set before start().
    void setEventsSource(std::function<int()> open) { m_openEvents = std::move(open); }
    // One pass (the thread's work; tests call it directly).
    void scanOnce();
    // Whether this routed program's name counts toward the purchase (its flows then wait
    // for the client's verdict). Any thread.
    bool isCounted(const ProcessKey& program) const;

private:
    ProgramGroups& m_plumbing;
    ProcessSource& m_processes;
    std::chrono::milliseconds m_every;
    std::chrono::milliseconds m_safetyScan;

    std::mutex m_namesLock;  // guards m_names and m_stop
    std::condition_variable m_wake;
    NameList m_names;
    NameList m_counted;
    const CountLedger& m_ledger;
    bool m_stop = false;
    bool m_scanSoon = false;
    bool m_namesSet = false;
    std::set<ProcessKey> m_handled;  // scanning thread only
    std::vector<ProcessKey> m_chosen;  // the routed programs last told, sorted (scanning thread only)
    bool m_chosenTold = false;
    mutable std::mutex m_countedLock;  // guards m_countedTops
    std::set<ProcessKey> m_countedTops;
    void tellChosen(std::vector<ProcessKey> chosen);
    std::thread m_thread;
    std::function<void()> m_onStart;
    std::function<int()> m_openEvents;
    int m_events = -1;  // connector socket, -1 without one
    int m_wakeFd = -1;  // eventfd that ends a wait on the connector
    void runWithEvents();
    bool startedRoutedName(int pid);
    // Whether a datagram of the connector tells of a start or rename of a routed name.
    bool routedNameIn(const char* datagram, unsigned length);
    const uid_t m_user = geteuid();
};

}  // namespace norvela::proxyengine::plumbing
