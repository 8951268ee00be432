// The relay room: takes the flows the kernel diverted to it (TCP on a transparent
// listener, UDP with the original destination of each datagram), carries each through
// the SOCKS5 line of its program, and tells the line pool how each line fares. It never
// touches the kernel's tables; which program a flow belongs to comes through a hook.
#pragma once

#include "proxyengine/engine_log.h"
#include "proxyengine/line_pool.h"
#include "proxyengine/process_source.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace norvela::proxyengine::relay {

// Where the relay's privileged sockets come from (the engine's privileged process makes them
// and sets only the options it owns); each gives a descriptor the relay then owns, or -1.
// Unset, the relay makes them itself (it then needs CAP_NET_ADMIN).
struct PrivilegedSockets {
    std::function<std::pair<int, int>()> listeners;  // transparent TCP (listening) and UDP, on 127.0.0.1
    std::function<int(bool tcp)> upstream;           // carrying the upstream mark
    std::function<int(std::uint32_t address, std::uint16_t port)> reply;  // transparent UDP bound there
    std::function<std::pair<int, int>()> lookups;    // plain TCP (listening) and UDP on 127.0.0.1, for name lookups
    std::function<std::pair<int, int>()> listeners6;  // transparent TCP (listening) and UDP, on ::1
    std::function<std::pair<int, int>()> lookups6;    // plain TCP (listening) and UDP on ::1, for name lookups
    std::function<int(const std::array<std::uint8_t, 16>& address, std::uint16_t port)> reply6;
};

// What becomes of a program's new flow: through its line, held until the client's count
// verdict (then one of the others), or straight to its destination from the engine's own
// socket, which carries the bypass mark (a counted program the client refused, or one that
// left routing after its socket was made).
enum class FlowWay { Route, Hold, Direct };
using Ipv6Bytes = std::array<std::uint8_t, 16>;  // network order
// Which program an IPv6 flow belongs to (tcp?, client address/port, original destination address/port).
using ProgramOfFlow6 =
    std::function<std::optional<ProcessKey>(bool, const Ipv6Bytes&, std::uint16_t, const Ipv6Bytes&, std::uint16_t)>;

struct RelaySettings {
    std::string user;      // the account offered to lines that ask for one (RFC 1929)
    std::string password;
    std::uint32_t upstreamMark = 0;  // on every socket to a line, so it is never diverted
    std::chrono::milliseconds connectTimeout{4000};
    // How long a line may take to answer a CONNECT or UDP ASSOCIATE; silence is a refusal.
    std::chrono::milliseconds replyTimeout{5000};
    // An association silent this long ends, unless its program still holds the socket it
    // sent from: a game's peers know the line's relay port, which must stay the same.
    std::chrono::seconds udpIdle{60};
    // A reply socket (one per destination of an association) that saw nothing for this long
    // is closed; the program's next datagram there makes a new one.
    std::chrono::seconds replyIdle{30};
    // Descriptors the relay may use for flows, associations and their sockets; 0: sized from
    // the process's descriptor limit (raised to its hard limit) less a reserve.
    std::size_t descriptorBudget = 0;
    // Handshakes with the lines, for their times and to see a down one come back: a new line
    // at once, a healthy one every probeEvery, a down one after probeDownEvery, doubled at
    // each failure in a row up to probeDownMax. A flow's handshake counts as one.
    std::chrono::seconds probeEvery{60};
    std::chrono::seconds probeDownEvery{3};
    std::chrono::seconds probeDownMax{60};
    PrivilegedSockets sockets;
    // Unset, every flow is routed. A flow still held after holdLimit is closed: nothing of it
    // leaves unrouted without a verdict.
    std::function<FlowWay(const std::optional<ProcessKey>& program)> wayOf;
    std::chrono::milliseconds holdLimit{40000};
    // Where routed programs' name lookups (the table hands them to the lookup listeners) are
    // answered: asked through a line, over one shared UDP association or a CONNECT per TCP lookup.
    std::uint32_t resolverAddress = 0;  // host order
    std::uint16_t resolverPort = 53;
    // IPv6 flows (with listeners6): their program, and what to do when a line answers that it
    // cannot carry IPv6 (true) or when the lines changed and IPv6 may be tried again (false).
    ProgramOfFlow6 programOf6;
    std::function<void(bool refused)> ipv6Refused;
};

// Which program a flow belongs to (tcp?, client address/port, original destination address/port).
using ProgramOfFlow = std::function<std::optional<ProcessKey>(bool, std::uint32_t, std::uint16_t, std::uint32_t,
                                                             std::uint16_t)>;

class Relay {
public:
    Relay(RelaySettings settings, LinePool& pool, ProgramOfFlow programOf, EngineLog& log);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Binds both listeners on 127.0.0.1 at free ports; "" on success, else why not.
    std::string open();
    std::uint16_t tcpPort() const;
    std::uint16_t udpPort() const;
    // The IPv6 TCP listener's port (0 without IPv6).
    std::uint16_t tcp6Port() const;
    // The lookup listeners' ports (0 without them).
    std::uint16_t lookupTcpPort() const;
    std::uint16_t lookupUdpPort() const;
    // Runs the relay on a thread of its own until stop().
    void start();
    void stop();
    // The pool's lines changed: new ones are probed at once. Any thread.
    void linesChanged();
    // Flows carried so far (for the log and tests).
    std::uint64_t tcpFlows() const;
    std::uint64_t udpAssociations() const;
    // Descriptors its flows and associations hold now, and the most they may hold.
    std::size_t descriptorsInUse() const;
    std::size_t descriptorBudget() const;
    std::uint64_t lookupAssociations() const;

private:
    std::string openLookups();
    void openIpv6();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace norvela::proxyengine::relay
