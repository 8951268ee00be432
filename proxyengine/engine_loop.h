// The engine's loop, its side of the client's contract: takes the client's commands on its
// port, keeps the pool of lines and the routed names, reports its state, answers the process
// query with the routed processes of this machine, and asks before counting a process. It
// moves no traffic itself: the routing it drives (routing.h) does, when there is one.
#pragma once

#include "proxyengine/count_ledger.h"
#include "proxyengine/engine_args.h"
#include "proxyengine/engine_log.h"
#include "proxyengine/line_pool.h"
#include "proxyengine/permission_asker.h"
#include "proxyengine/process_source.h"
#include "proxyengine/report_builder.h"
#include "proxyengine/routing.h"
#include "proxyengine/udp_endpoint.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvela::proxyengine {

// The loop sleeps until the earliest of these is due or a datagram (or a wake-up) comes;
// nothing here ticks on its own.
struct EngineTiming {
    int noLineGraceMs = 1500;    // after ready or the last removal, before state 5 is sent
    int noLineRepeatMs = 60000;  // state 5 again while the pool stays empty
    int clientQuietMs = 5000;    // silence of the client (it queries every 4 s) before its port is looked at
    int clientCheckMs = 2000;    // between looks at the client's port while it stays silent
    int rescanMs = 2000;         // between looks for new processes that may need a count question
    int allDownGraceMs = 5000;   // every line failed and more were asked for: state 4 if none came by then
};

// Milliseconds from now until due (rounded up, so the wait never ends just short of it);
// 0 when it is past, -1 (wait for ever) when nothing is due.
int millisecondsUntil(std::optional<std::chrono::steady_clock::time_point> due, std::chrono::steady_clock::time_point now);

class EngineLoop {
public:
    using PortCheck = std::function<std::optional<bool>(std::uint16_t)>;

    EngineLoop(EngineArgs args, ProcessSource& processes, EngineLog& log, EngineTiming timing = {},
                  PortCheck clientPortBound = udpPortBound);
    ~EngineLoop();
    EngineLoop(const EngineLoop&) = delete;
    EngineLoop& operator=(const EngineLoop&) = delete;

    // Binds the listening port and the asking socket; false (logged) when that fails.
    bool open();
    // The routing this engine drives (none: it only speaks the contract). Set before run().
    void setRouting(Routing* routing) { m_routing = routing; }
    // The pool the routing's relay shares.
    LinePool& pool() { return m_pool; }
    const CountLedger& ledger() const { return m_ledger; }
    // The bound listening port (the one asked for, or the free one picked for port 0).
    std::uint16_t listenPort() const { return m_socket.localPort(); }
    // Reports ready and serves until asked to stop or the client is gone. Returns the exit code.
    int run();
    // Safe from any thread and from a signal handler.
    void requestStop() {
        m_stopRequested.store(true);
        wake();
    }
    const std::string& stopReason() const { return m_stopReason; }

private:
    using Clock = std::chrono::steady_clock;

    // Ends the loop's wait early (an empty datagram from a socket of its own); safe from
    // any thread and from a signal handler.
    void wake() { m_wakeSocket.sendTo(m_wakeTarget, {}); }
    std::optional<Clock::time_point> nextDue() const;
    bool countingMatters() const;
    void handle(const Datagram& d);
    void handleCommand(int code, const std::string& codestr, const Datagram& d);
    void answerQuery(const Datagram& d);
    void scanForCounting();
    bool countedProcessAppeared();
    void sendState(int state, const char* cause = nullptr);
    void startRouting();
    void watchLines();
    void poolMayBeEmpty();
    bool clientGone(Clock::time_point now);

    EngineArgs m_args;
    ProcessSource& m_processes;
    EngineLog& m_log;
    EngineTiming m_timing;
    PortCheck m_clientPortBound;

    UdpEndpoint m_socket;
    UdpEndpoint m_wakeSocket;
    std::uint16_t m_wakeTarget = 0;  // the listening port, once bound
    std::uint16_t m_wakePort = 0;    // the wake socket's own port: its datagrams are no command
    CountLedger m_ledger;
    PermissionAsker m_asker;
    LinePool m_pool;
    NameList m_apps;
    NameList m_statistics;

    std::atomic<bool> m_stopRequested{false};
    std::string m_stopReason;
    std::uint16_t m_clientPort = 0;  // source port of the client's first datagram
    std::uint64_t m_clientSocket = 0;  // and the identity of the socket behind it
    Clock::time_point m_lastFromClient;
    std::optional<Clock::time_point> m_noLineDue;  // when state 5 is to be sent
    Clock::time_point m_nextClientCheck;
    Clock::time_point m_nextScan;
    bool m_scanNow = false;          // names or lines changed: look for count questions at once
    bool m_startsHeard = false;      // the routing tells of program starts: no rescans of our own
    std::atomic<bool> m_routedStart{false};  // it told of one
    std::atomic<bool> m_rightsShort{false};  // a routed program runs outside the user's tree
    std::vector<int> m_knownPids;    // sorted, as last listed
    int m_clientPortMisses = 0;
    int m_strangerDrops = 0;
    std::string m_lastReportSummary;
    Routing* m_routing = nullptr;
    std::atomic<bool> m_routingOn{false};
    // Every line failed: state 5 asked for more, and state 4 follows at this time unless a
    // new line came (and is being tried) or one answers again.
    std::optional<Clock::time_point> m_linesFailDue;
    bool m_linesFailureSent = false;            // state 4 "lines" was sent and nothing answered since
    bool m_kindFailureSent[2] = {false, false};  // state 4 "tcp" / "udp" likewise
};

}  // namespace norvela::proxyengine
