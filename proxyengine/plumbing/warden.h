// The engine's rights, split off: a small process (the warden) that alone keeps
// CAP_NET_ADMIN, does the kernel work of the plumbing room on fixed, checked requests over a
// SOCK_SEQPACKET socketpair, and hands the relay its privileged sockets by descriptor
// passing. The other process (contract loop, relay, process mover, every parser of what
// the network or the user sends) holds no capability at all and reaches the kernel's
// tables only through WardenLink.
#pragma once

#include "proxyengine/engine_log.h"
#include "proxyengine/plumbing/kernel_plumbing.h"
#include "proxyengine/process_source.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norvela::proxyengine::plumbing {

// The wire: one fixed-size request, one fixed-size answer (plus descriptors for the socket
// requests). Both sides are the same program, so the layout is the host's.
enum class Ask : std::uint32_t {
    Listeners = 1,  // the relay's transparent TCP and UDP listeners on 127.0.0.1 (two descriptors)
    SetUp = 2,      // leftovers undone, group, table (for the listeners' ports) and route made
    Lines = 3,      // flags: bit 0 starts a new list, bit 1 applies it; entries: address, port
    Move = 4,       // entries[0] is the program's top process, the rest its descendants
    IsMoved = 5,    // entries[0]
    Flow = 6,       // flags: 1 TCP, 0 UDP; entries[0] the client, entries[1] the original destination
    Upstream = 7,   // flags: 1 TCP, 0 UDP; a socket carrying the bypass mark
    Reply = 8,      // entries[0]: the address and port the UDP socket speaks as (transparent)
    Events = 9,     // the process-events connector, subscribed and filtered
    TearDown = 10,  // everything undone
    Lookups = 11,   // the relay's name-lookup listeners on 127.0.0.1, TCP (listening) and UDP (two descriptors)
    Listeners6 = 12,  // the relay's transparent TCP and UDP listeners on ::1 (two descriptors)
    Flow6 = 13,     // as Flow, with IPv6 entries
    Reply6 = 14,    // as Reply, with an IPv6 entry
    Ipv6 = 15,      // flags: 1 refuses the group's IPv6, 0 hands it to the relay again
    Lookups6 = 16,  // the name-lookup listeners on ::1 (two descriptors)
    Chosen = 17,    // flags: bit 0 starts a new list, bit 1 applies it; entries: the routed programs' tops
};
inline constexpr std::uint32_t kWardenMagic = 0x4b57'0001;
inline constexpr std::uint32_t kWardenEntries = 128;

struct WardenEntry {
    std::uint64_t startTicks = 0;
    std::int32_t pid = 0;
    std::uint32_t address = 0;  // host order
    std::uint16_t port = 0;
    std::uint16_t pad[3] = {};
};

// An IPv6 entry keeps its address in the first 16 bytes (start time, pid and address
// fields), its port in port.
void setEntryAddress6(WardenEntry& entry, const Ipv6Address& address);
Ipv6Address entryAddress6(const WardenEntry& entry);

struct WardenRequest {
    std::uint32_t magic = kWardenMagic;
    std::uint32_t ask = 0;
    std::uint32_t flags = 0;
    std::uint32_t count = 0;  // entries in use
    WardenEntry entries[kWardenEntries];
};

struct WardenAnswer {
    std::uint32_t magic = kWardenMagic;
    std::uint32_t ask = 0;
    std::int32_t status = 0;  // 0 done, else an errno value (EINVAL: the request was refused)
    std::uint32_t flags = 0;  // Move: bit 0 something moved, bit 1 a process outside the user's groups;
                              // Flow: bit 0 the program left routing after this socket was made
    std::int32_t pid = 0;     // Flow: the program, 0 for none
    std::uint32_t pad = 0;
    std::uint64_t startTicks = 0;
    char text[240] = {};      // SetUp: why not, "" when done
};

// Why a request is refused before anything is done for it; "" when every field is one the
// engine could have sent. Checks only the fields themselves (processes are checked later).
std::string requestRefusal(const WardenRequest& request, std::size_t receivedSize);

// Serves requests on fd until the other side closes it or SIGTERM/SIGINT/SIGHUP arrives,
// then undoes everything. The caller has kept only CAP_NET_ADMIN.
void serveWarden(int fd, KernelPlumbing& plumbing, EngineLog& log);

// Capability sets: the engine's process drops everything for good (no new privileges
// either); the warden keeps CAP_NET_ADMIN alone, if it had it (root's warden also
// CAP_DAC_OVERRIDE, for its group in root's tree).
bool dropEveryCapability();
bool keepOnlyNetAdmin();
bool hasNetAdmin();

// The engine's side of the socketpair. Requests from several threads take turns.
class WardenLink : public ProgramGroups {
public:
    explicit WardenLink(int fd, EngineLog& log);
    ~WardenLink() override;
    WardenLink(const WardenLink&) = delete;
    WardenLink& operator=(const WardenLink&) = delete;

    // Called once, on a thread of the link's, when the warden ended (the engine then ends too).
    void watch(std::function<void()> onGone);

    // Each returns -1 (a descriptor the caller then owns otherwise).
    std::pair<int, int> listeners();
    std::pair<int, int> lookupListeners();
    std::pair<int, int> listeners6();
    std::pair<int, int> lookupListeners6();
    int replySocket6(const Ipv6Address& address, std::uint16_t port);
    void setIpv6Refused(bool refused);
    std::optional<ProcessKey> programOfFlow6(bool tcp, const Ipv6Address& clientAddress, std::uint16_t clientPort,
                                             const Ipv6Address& destinationAddress, std::uint16_t destinationPort);
    int upstream(bool tcp);
    int replySocket(std::uint32_t address, std::uint16_t port);
    int processEvents();

    std::string setUp();
    void setLines(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& lines);
    void tearDown();
    std::optional<ProcessKey> programOfFlow(bool tcp, std::uint32_t clientAddress, std::uint16_t clientPort,
                                            std::uint32_t destinationAddress, std::uint16_t destinationPort,
                                            bool* released = nullptr);
    void setOnRightsShort(std::function<void()> onShort) { m_onRightsShort = std::move(onShort); }

    bool moveProgram(const ProcessInfo& top, const std::vector<ProcessInfo>& descendants) override;
    bool isMoved(const ProcessKey& process) const override;
    void keepOnly(const std::vector<ProcessKey>& chosen) override;

    // One exchange: the answer and up to two descriptors; nullopt when the warden is gone.
    std::optional<WardenAnswer> ask(const WardenRequest& request, int* fds = nullptr, int wanted = 0) const;

private:
    // The two sockets (TCP listening, UDP) a listener request hands over; -1s when refused.
    std::pair<int, int> socketPair(Ask ask);
    int m_fd;
    int m_stopFd = -1;  // eventfd that ends the watch
    EngineLog& m_log;
    mutable std::mutex m_exchangeLock;  // one request and its answer at a time
    std::thread m_watcher;
    std::function<void()> m_onRightsShort;
    std::atomic<bool> m_rightsShortSent{false};
};

}  // namespace norvela::proxyengine::plumbing
