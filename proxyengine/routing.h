// Where the contract meets the routing: the engine's loop tells the routing which names to
// route and which lines exist, and learns whether routing works at all. The Linux routing
// wires the kernel plumbing room and the relay room together behind this (linux_routing.h);
// the contract sees only this interface.
#pragma once

#include "proxyengine/count_ledger.h"
#include "proxyengine/engine_args.h"
#include "proxyengine/engine_log.h"
#include "proxyengine/line_pool.h"
#include "proxyengine/report_builder.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norvela::proxyengine {

class Routing {
public:
    virtual ~Routing() = default;
    // Starts routing; "" when it runs, else the cause (see RoutingFailure).
    virtual std::string start() = 0;
    virtual void stop() = 0;
    // counted: names that count toward the purchase; such a program is routed only once the
    // ledger holds the client's yes for it (it is out of the report until then, too).
    virtual void setRoutedNames(const NameList& names, const NameList& counted) = 0;
    virtual void linesChanged(const std::vector<PoolLine>& lines) = 0;
    // The client let a counted program count: it may be routed now. Any thread.
    virtual void countGranted() = 0;
    // Called (on the routing's own thread) when a program with a routed name may have
    // started, where the routing hears program starts from the kernel. Set before start().
    virtual void setOnProgramStart(std::function<void()> onStart) = 0;
    // Called once (on the routing's own thread) when a routed program stays unrouted because
    // it runs outside the user's own cgroup tree. Set before start().
    virtual void setOnRightsShort(std::function<void()> onShort) = 0;
    // Whether this process's traffic goes through the line now: routing runs and the process
    // sits in a group the engine's table diverts. Any thread.
    virtual bool carries(const ProcessInfo& process) const = 0;
    // Whether it does (known once start() succeeded); the engine then needs no rescans of
    // its own to ask about counted programs early.
    virtual bool hearsProgramStarts() const = 0;
};

// What the state-4 member "cause" says when routing cannot start.
inline constexpr const char* kCauseRights = "rights";  // the engine lacks its rights
inline constexpr const char* kCauseKernel = "kernel";  // the system lacks a feature
inline constexpr const char* kCauseLines = "lines";    // every line failed, and no more came when asked
inline constexpr const char* kCauseTcp = "tcp";        // lines answer, but none carries TCP
inline constexpr const char* kCauseUdp = "udp";        // lines answer, but none carries UDP

// Whether a start failure text means missing rights (it then begins with "rights: ").
inline bool isRightsFailure(const std::string& cause) { return cause.rfind("rights: ", 0) == 0; }

}  // namespace norvela::proxyengine
