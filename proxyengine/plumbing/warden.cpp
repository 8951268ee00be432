// The warden (the one process that keeps CAP_NET_ADMIN) and the engine's link to it.
#include "proxyengine/plumbing/warden.h"

#include "proxyengine/line_pool.h"
#include "proxyengine/plumbing/netfilter.h"
#include "proxyengine/plumbing/process_mover.h"
#include "proxyengine/proc_read.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef IP_TRANSPARENT
// The Linux kernel's number for this option, for C library headers that do not define it.
#define IP_TRANSPARENT 19
#endif

namespace norvela::proxyengine::plumbing {

namespace {

// Owns one descriptor until it is handed on.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    // Moving leaves -1 in the source, so a vector of these can grow without closing a descriptor
    // that is still in use.
    Fd(Fd&& other) noexcept : fd(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Gives up ownership: the destructor then closes nothing, and whoever takes the number has to
    // close it.
    int release() { return std::exchange(fd, -1); }
};

// Sets the calling thread's capabilities only; other threads keep theirs. Version 3 of the call
// takes two 32-bit halves: data[1] stays zero, so capabilities numbered 32 and up are dropped, and
// so is the inheritable set.
bool setCapabilities(std::uint32_t permitted, std::uint32_t effective) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].permitted = permitted;
    data[0].effective = effective;
    return syscall(SYS_capset, &header, data) == 0;
}

bool setInt(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// Takes address and port in host byte order and converts them here; callers must not convert them
// first.
sockaddr_in inetAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

// Tells which port the kernel chose after a bind to port 0. 0 means the socket could not be asked.
std::uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// An address a diverted datagram can have been sent to: not "this network", not multicast,
// reserved or broadcast.
bool unicastAddress(std::uint32_t address) {
    return (address >> 24) != 0 && address < 0xe0000000u;
}

sockaddr_in6 inet6Address(const Ipv6Address& address, std::uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    // The address bytes are already in network order, so only the port is converted.
    std::memcpy(&a.sin6_addr, address.data(), 16);
    a.sin6_port = htons(port);
    return a;
}

std::uint16_t boundPort6(int fd) {
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin6_port);
}

// An IPv6 address a diverted packet can have been sent to or from: not unspecified,
// multicast or an IPv4-mapped one.
bool unicastAddress6(const Ipv6Address& a) {
    static const Ipv6Address unspecified{};
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return a != unspecified && a[0] != 0xff && std::memcmp(a.data(), mapped, sizeof mapped) != 0;
}

bool entryEmpty(const WardenEntry& e) {
    return e.startTicks == 0 && e.pid == 0 && e.address == 0 && e.port == 0 && e.pad[0] == 0 && e.pad[1] == 0 &&
           e.pad[2] == 0;
}

// Reads at most 1024 bytes, which is enough for the callers: the fields they look for stand near
// the start of their files.
std::string readProc(int pid, const char* file) {
    char buffer[1024];
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    return std::string(buffer, readSmallFile(AT_FDCWD, path.c_str(), buffer, sizeof buffer));
}

// Read while a pidfd pins the process, so a reused pid cannot answer for it.
std::optional<std::uint64_t> startTicksOf(int pid) {
    const std::string stat = readProc(pid, "stat");
    // The process name stands in parentheses and may itself hold spaces or a ")", so the search is
    // for the last one.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Fields after the name: state is field 3, start time field 22.
    std::size_t at = close + 2;
    // Starts on field 3 and steps over one space per turn, 19 turns in all, which leaves at on the
    // first digit of field 22.
    for (int field = 3; field < 22 && at < stat.size(); ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return std::nullopt;
        ++at;
    }
    if (at >= stat.size()) return std::nullopt;
    return std::strtoull(stat.c_str() + at, nullptr, 10);
}

std::optional<uid_t> realUidOf(int pid) {
    const std::string status = readProc(pid, "status");
    // The leading newline ties the match to the start of a line. Skipping those 5 characters leads
    // to the first number of the line, the real uid.
    const auto at = status.find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<uid_t>(std::strtoul(status.c_str() + at + 5, nullptr, 10));
}

// The handler does nothing but set this flag; serveWarden looks at it between waits and does the
// ending outside the signal handler.
volatile sig_atomic_t g_ending = 0;
extern "C" void onWardenSignal(int) { g_ending = 1; }

// Sends one answer with up to two descriptors attached. The kernel gives the receiver its own
// copies, so the caller still owns the ones passed in and has to close them.
bool sendAnswer(int fd, const WardenAnswer& answer, const int* fds = nullptr, int count = 0) {
    iovec io{const_cast<WardenAnswer*>(&answer), sizeof answer};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    // Aligned because the CMSG macros treat the buffer as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if (count > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // The header's length leaves out the padding at the end (CMSG_LEN), while msg_controllen
        // above includes it (CMSG_SPACE).
        c->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    }
    return sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof answer);
}

// The state one warden keeps between requests.
struct Warden {
    Warden(KernelPlumbing& p, EngineLog& l) : plumbing(p), log(l) {}
    KernelPlumbing& plumbing;
    EngineLog& log;
    // In this and the next three lines, 0 means that the pair was not made yet. loopbackPair uses
    // that to make each pair once, and SetUp hands all eight ports to the plumbing, zeros
    // included.
    std::uint16_t tcpPort = 0, udpPort = 0;
    std::uint16_t lookupTcpPort = 0, lookupUdpPort = 0;
    std::uint16_t tcp6Port = 0, udp6Port = 0;
    std::uint16_t lookupTcp6Port = 0, lookupUdp6Port = 0;
    bool setUpDone = false;
    // Grows over several requests, since one holds at most kWardenEntries: flag 1 starts a new
    // list, flag 2 ends it and hands it on.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> lines;  // the list being sent
    // Bounds the list over all its requests, not the entries of a single one.
    static constexpr std::size_t kMaxChosen = 4096;
    std::vector<ProcessKey> chosen;  // the list of routed programs being sent

    // Each process named must be this user's and still the one the engine saw (same start
    // time), checked while a pidfd pins it; the moves happen before the pidfds close.
    bool moveProgram(const WardenRequest& r, WardenAnswer& a) {
        // Declared outside the loop so that the pidfds stay open until the function returns, which
        // is after the move.
        std::vector<Fd> pins;
        std::vector<ProcessInfo> checked;
        for (std::uint32_t i = 0; i < r.count; ++i) {
            const WardenEntry& e = r.entries[i];
            // Has to be opened before /proc is read. A pidfd stands for the process and not for
            // its number, so signal 0, which only tests for existence, fails if the process ended
            // in between, even when a new one has the same pid.
            Fd pin(static_cast<int>(syscall(SYS_pidfd_open, e.pid, 0)));
            // Still alive after the reads: then /proc answered for the pinned process, not a
            // later one that got its pid.
            if (pin.fd < 0 || realUidOf(e.pid) != getuid() || startTicksOf(e.pid) != e.startTicks ||
                syscall(SYS_pidfd_send_signal, pin.fd, 0, nullptr, 0) != 0) {
                // Entry 0 is the program's top process: without it there is nothing to move, so
                // the request fails. Any later entry is a descendant and is just skipped.
                if (i == 0) {
                    log.write("warden: refused a move of process " + std::to_string(e.pid) +
                              ", not a running process of this user with that start time");
                    a.status = EPERM;
                    return false;
                }
                continue;  // a descendant that ended meanwhile
            }
            ProcessInfo p;
            p.pid = e.pid;
            p.startTicks = e.startTicks;
            // The kernel ends comm with a newline, which is not part of the name.
            p.comm = readProc(e.pid, "comm");
            while (!p.comm.empty() && p.comm.back() == '\n') p.comm.pop_back();
            checked.push_back(std::move(p));
            pins.push_back(std::move(pin));
        }
        // There is a first element: requestRefusal lets no Move through without an entry, and a
        // failed entry 0 has returned above. So front() is the top process and the rest are its
        // descendants.
        const ProcessInfo top = checked.front();
        checked.erase(checked.begin());
        // Bit 1 tells that the program was moved, bit 2 that rights were short;
        // WardenLink::moveProgram reads the same bits.
        if (plumbing.moveProgram(top, checked)) a.flags |= 1;
        if (plumbing.takeRightsShort()) a.flags |= 2;
        return true;
    }

    // A TCP (listening) and a UDP socket on the loopback address of one family, made once
    // and handed over; transparent ones take what the table diverts to them.
    void loopbackPair(bool six, bool transparent, bool onlyBeforeSetUp, std::uint16_t& tcpAt, std::uint16_t& udpAt,
                      WardenAnswer& a, int* fds, int& count) {
        // A port other than 0 means that the pair was already handed out. Pairs marked
        // onlyBeforeSetUp are refused after set-up too, because the ports are passed on during
        // set-up and a later pair would not be among them.
        if (tcpAt != 0 || (onlyBeforeSetUp && setUpDone)) {
            a.status = EALREADY;
            return;
        }
        const int family = six ? AF_INET6 : AF_INET;
        Fd tcp(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)), udp(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Port 0 lets the kernel choose a free port. TCP and UDP are bound separately, so their
        // two numbers can differ.
        const sockaddr_in loopback4 = inetAddress(INADDR_LOOPBACK, 0);
        const sockaddr_in6 loopback6 = inet6Address(Ipv6Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);
        const sockaddr* at = six ? reinterpret_cast<const sockaddr*>(&loopback6) : reinterpret_cast<const sockaddr*>(&loopback4);
        const socklen_t length = six ? sizeof loopback6 : sizeof loopback4;
        const int level = six ? SOL_IPV6 : SOL_IP, option = six ? IPV6_TRANSPARENT : IP_TRANSPARENT;
        bool ok = tcp.fd >= 0 && udp.fd >= 0;
        // The transparent option needs a network capability, and it has to be set before the bind.
        if (ok && transparent)
            ok = setInt(tcp.fd, level, option, 1) && setInt(udp.fd, level, option, 1) && setInt(tcp.fd, SOL_SOCKET, SO_REUSEADDR, 1);
        // Keeps the pair to IPv6, apart from the IPv4 sockets.
        if (ok && six) ok = setInt(tcp.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) && setInt(udp.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
        // The chain stops at the first failure, so errno below still belongs to the call that
        // failed.
        ok = ok && bind(tcp.fd, at, length) == 0 && listen(tcp.fd, SOMAXCONN) == 0 && bind(udp.fd, at, length) == 0;
        if (!ok) {
            a.status = errno ? errno : EIO;
            return;
        }
        // The ports are stored only once everything worked, so a failed request leaves them at 0
        // and can be repeated.
        tcpAt = six ? boundPort6(tcp.fd) : boundPort(tcp.fd);
        udpAt = six ? boundPort6(udp.fd) : boundPort(udp.fd);
        // From here serveWarden owns both: it closes them after sending the answer. TCP goes
        // first, the order in which WardenLink::socketPair returns them.
        fds[0] = tcp.release();
        fds[1] = udp.release();
        count = 2;
    }

    // Expects a request that requestRefusal let through: it indexes the entries and reads the
    // flags without checking them again. Results go into the answer, and descriptors into fds with
    // their number in count. A status other than 0 goes out without descriptors.
    void serve(const WardenRequest& r, WardenAnswer& a, int* fds, int& count) {
        switch (static_cast<Ask>(r.ask)) {
        case Ask::Listeners:
            // Needs no test for set-up: SetUp refuses to run while tcpPort is 0, so after a set-up
            // this pair exists and a second request fails on that.
            return loopbackPair(false, true, false, tcpPort, udpPort, a, fds, count);
        case Ask::Lookups:
            // Plain sockets: what reaches them comes through the table's redirect.
            return loopbackPair(false, false, true, lookupTcpPort, lookupUdpPort, a, fds, count);
        case Ask::Listeners6:
            return loopbackPair(true, true, true, tcp6Port, udp6Port, a, fds, count);
        case Ask::Lookups6:
            return loopbackPair(true, false, true, lookupTcp6Port, lookupUdp6Port, a, fds, count);
        case Ask::Flow6:
            // When no program is found the answer's pid is left alone; the link takes a pid of 0
            // or less as no program.
            if (const auto program = plumbing.programOfFlow6(r.flags == 1, entryAddress6(r.entries[0]), r.entries[0].port,
                                                             entryAddress6(r.entries[1]), r.entries[1].port)) {
                a.pid = program->pid;
                a.startTicks = program->startTicks;
            }
            return;
        case Ask::Reply6: {
            Fd s(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            // Binds to the address the program had sent its datagram to, so that the reply comes
            // from there. That address is usually not one of this machine's, which is why the
            // transparent option has to come before the bind.
            const sockaddr_in6 at = inet6Address(entryAddress6(r.entries[0]), r.entries[0].port);
            if (s.fd < 0 || !setInt(s.fd, SOL_IPV6, IPV6_TRANSPARENT, 1) || !setInt(s.fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
                !setInt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) ||
                bind(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
                a.status = errno ? errno : EIO;
                return;
            }
            fds[0] = s.release();
            count = 1;
            return;
        }
        case Ask::Ipv6:
            plumbing.setIpv6Refused(r.flags == 1);
            return;
        case Ask::SetUp: {
            // The table is made with the listeners' ports, so they have to exist first.
            if (tcpPort == 0 || setUpDone) {
                a.status = EALREADY;
                std::snprintf(a.text, sizeof a.text, "%s", "set up twice, or before the listeners");
                return;
            }
            // Runs before setUp, so that what an earlier engine left is gone when this one makes
            // its own.
            if (const std::string left = plumbing.cleanLeftovers(); !left.empty())
                log.write("removed what an earlier engine left: " + left);
            const std::string error = plumbing.setUp(tcpPort, udpPort, lookupTcpPort, lookupUdpPort, tcp6Port, udp6Port,
                                                     lookupTcp6Port, lookupUdp6Port);
            std::snprintf(a.text, sizeof a.text, "%s", error.c_str());
            // A failed set-up leaves this false, so the engine may ask again. The plumbing's
            // message travels in a.text, cut to its size.
            setUpDone = error.empty();
            a.status = setUpDone ? 0 : EIO;
            return;
        }
        case Ask::Lines:
            // Also drops a list that was begun and never ended.
            if (r.flags & 1) lines.clear();
            // The entries so far are dropped too, so a list that is too long is refused as a whole
            // and no part of it is applied.
            if (lines.size() + r.count > LinePool::kMaxLines) {
                a.status = E2BIG;
                lines.clear();
                return;
            }
            for (std::uint32_t i = 0; i < r.count; ++i) lines.emplace_back(r.entries[i].address, r.entries[i].port);
            // The exchange hands the list over and leaves an empty one for the next.
            if (r.flags & 2) plumbing.setLines(std::exchange(lines, {}));
            return;
        case Ask::Move:
            moveProgram(r, a);
            return;
        case Ask::IsMoved:
            a.flags = plumbing.isMoved({r.entries[0].pid, r.entries[0].startTicks}) ? 1 : 0;
            return;
        case Ask::Flow: {
            // Passed on as flag 1 of the answer, and only together with a program.
            bool released = false;
            if (const auto program = plumbing.programOfFlow(r.flags == 1, r.entries[0].address, r.entries[0].port,
                                                            r.entries[1].address, r.entries[1].port, &released)) {
                a.flags = released ? 1 : 0;
                a.pid = program->pid;
                a.startTicks = program->startTicks;
            }
            return;
        }
        case Ask::Upstream: {
            // Setting a mark needs a right that the engine gave up, so the socket is made and
            // marked here. The mark stays on it, and the engine can then connect or send without
            // any right.
            Fd s(socket(AF_INET, (r.flags == 1 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
            if (s.fd < 0 || !setInt(s.fd, SOL_SOCKET, SO_MARK, static_cast<int>(plumbing.names().bypassMark))) {
                a.status = errno ? errno : EIO;
                return;
            }
            fds[0] = s.release();
            count = 1;
            return;
        }
        case Ask::Reply: {
            Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            // Same as Reply6, for IPv4: bound to the address the program had sent to, which works
            // for a foreign address only with the transparent option set first.
            const sockaddr_in at = inetAddress(r.entries[0].address, r.entries[0].port);
            if (s.fd < 0 || !setInt(s.fd, SOL_IP, IP_TRANSPARENT, 1) || !setInt(s.fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
                bind(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
                a.status = errno ? errno : EIO;
                return;
            }
            fds[0] = s.release();
            count = 1;
            return;
        }
        case Ask::Events: {
            // The reason for a failure is not passed on; the link gives its caller -1, as
            // openProcessEvents does here.
            const int fd = openProcessEvents();
            if (fd < 0) {
                a.status = ENOTSUP;
                return;
            }
            fds[0] = fd;
            count = 1;
            return;
        }
        case Ask::Chosen:
            // Sent in parts like Lines: flag 1 starts, flag 2 ends. One request with both flags
            // and no entries is valid and hands on an empty list.
            if (r.flags & 1) chosen.clear();
            if (chosen.size() + r.count > kMaxChosen) {
                a.status = E2BIG;
                chosen.clear();
                return;
            }
            for (std::uint32_t i = 0; i < r.count; ++i) chosen.push_back({r.entries[i].pid, r.entries[i].startTicks});
            if (r.flags & 2) plumbing.keepOnly(std::exchange(chosen, {}));
            return;
        case Ask::TearDown:
            plumbing.tearDown();
            // Lets SetUp run again. The listeners' ports are kept, because the engine still holds
            // those sockets.
            setUpDone = false;
            return;
        }
    }
};

}  // namespace

// An IPv6 address does not fit the address field, so it is laid over the first 16 bytes of the
// entry, up to the end of that field. The other fields in those bytes then hold parts of the
// address and must not be read as themselves; port stays usable.
void setEntryAddress6(WardenEntry& entry, const Ipv6Address& address) {
    static_assert(offsetof(WardenEntry, address) + sizeof(WardenEntry::address) == 16, "the first 16 bytes hold an IPv6 address");
    std::memcpy(static_cast<void*>(&entry), address.data(), 16);
}

// The reverse of setEntryAddress6; it makes sense only for entries filled by that function.
Ipv6Address entryAddress6(const WardenEntry& entry) {
    Ipv6Address address;
    std::memcpy(address.data(), static_cast<const void*>(&entry), 16);
    return address;
}

// The gate before Warden::serve: returns an empty string for a request that may be served,
// otherwise the reason for the log. The size is tested first, because the fields mean something
// only when the whole structure arrived, and count is bounded before it is used to walk the
// entries.
std::string requestRefusal(const WardenRequest& r, std::size_t receivedSize) {
    if (receivedSize != sizeof r) return "a request of " + std::to_string(receivedSize) + " bytes";
    if (r.magic != kWardenMagic) return "a request without the magic number";
    if (r.count > kWardenEntries) return "more entries than a request holds";
    // Unused entries have to be zero, so stray data cannot travel along unnoticed.
    for (std::uint32_t i = r.count; i < kWardenEntries; ++i) {
        if (!entryEmpty(r.entries[i])) return "data past the entries in use";
    }
    for (std::uint32_t i = 0; i < r.count; ++i) {
        const WardenEntry& e = r.entries[i];
        if (e.pad[0] || e.pad[1] || e.pad[2]) return "padding that is not zero";
    }
    // Per request: how many entries, which flags, and which fields each entry may use.
    std::uint32_t minCount = 0, maxCount = 0, maxFlags = 0;
    // Requests left at None have a maxCount of 0, so they carry no entries at all.
    enum { None, Process, Endpoint, Endpoint6 } kind = None;
    switch (static_cast<Ask>(r.ask)) {
    case Ask::Listeners: case Ask::SetUp: case Ask::Events: case Ask::TearDown: case Ask::Lookups: case Ask::Listeners6:
    case Ask::Lookups6: break;
    case Ask::Ipv6: maxFlags = 1; break;
    case Ask::Flow6: minCount = maxCount = 2; maxFlags = 1; kind = Endpoint6; break;
    case Ask::Reply6: minCount = maxCount = 1; kind = Endpoint6; break;
    // Lines and Chosen keep a minCount of 0, so that an empty list can be sent. Their maxFlags of
    // 3 allows the start flag, the end flag or both.
    case Ask::Lines: maxCount = kWardenEntries; maxFlags = 3; kind = Endpoint; break;
    case Ask::Chosen: maxCount = kWardenEntries; maxFlags = 3; kind = Process; break;
    case Ask::Move: minCount = 1; maxCount = kWardenEntries; kind = Process; break;
    case Ask::IsMoved: minCount = maxCount = 1; kind = Process; break;
    case Ask::Flow: minCount = maxCount = 2; maxFlags = 1; kind = Endpoint; break;
    case Ask::Upstream: maxFlags = 1; break;
    case Ask::Reply: minCount = maxCount = 1; kind = Endpoint; break;
    default: return "an unknown request " + std::to_string(r.ask);
    }
    if (r.count < minCount || r.count > maxCount) return "a wrong number of entries";
    // A plain comparison is enough because maxFlags is 0, 1 or 3, with all its low bits set: any
    // unknown bit makes flags larger. A new request with, say, only flag 2 would need a mask
    // instead.
    if (r.flags > maxFlags) return "unknown flags";
    for (std::uint32_t i = 0; i < r.count; ++i) {
        const WardenEntry& e = r.entries[i];
        // Fields the request has no use for must be zero too, here the address and port, and for
        // Endpoint the pid and start time.
        if (kind == Process && (e.pid <= 0 || e.startTicks == 0 || e.address != 0 || e.port != 0))
            return "an entry that is not a process";
        if (kind == Endpoint && (e.pid != 0 || e.startTicks != 0 || e.port == 0 || !unicastAddress(e.address)))
            return "an entry that is not a unicast address and port";
        // The pid and start time cannot be tested here, because the address lies over the start of
        // the entry.
        if (kind == Endpoint6 && (e.port == 0 || !unicastAddress6(entryAddress6(e))))
            return "an entry that is not a unicast IPv6 address and port";
    }
    return {};
}

// Answers one request at a time, in order, until a signal comes, the engine closes its end or an
// answer cannot be sent. Whichever it is, the plumbing is torn down afterwards, so the engine's
// end also undoes its changes.
void serveWarden(int fd, KernelPlumbing& plumbing, EngineLog& log) {
    struct sigaction action {};
    action.sa_handler = onWardenSignal;  // no SA_RESTART: the wait below ends
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The engine learns of a program left out through the answer to its move.
    plumbing.setOnRightsShort([] {});
    Warden warden(plumbing, log);
    auto request = std::make_unique<WardenRequest>();
    // The directly connected networks stay direct as routes and addresses come and go.
    const int routes = openRouteMonitor();
    while (!g_ending) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {routes, POLLIN, 0}};
        // Without a route monitor only the first entry is passed, and the wait is for requests
        // alone.
        if (poll(waits, routes >= 0 ? 2 : 1, -1) < 0) continue;  // EINTR: look at g_ending
        if (routes >= 0 && (waits[1].revents & (POLLIN | POLLERR))) {  // POLLERR: events were dropped
            char drain[8192];
            // Empties the queue without reading the messages: a burst of changes then costs one
            // refresh, which looks at the networks afresh.
            while (recv(routes, drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
            plumbing.refreshLocalNetworks();
        }
        // Only the route monitor woke the loop: go back to waiting, because the recv below would
        // block.
        if (!(waits[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // A plain recv: descriptors the other side might attach are closed by the kernel.
        const ssize_t n = recv(fd, request.get(), sizeof *request, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        // 0 means that the engine closed its end, which is how the warden learns that it is gone.
        if (n <= 0) break;
        WardenAnswer answer;
        // Repeated in refusals too, because the link accepts an answer only if it names the
        // request it sent.
        answer.ask = request->ask;
        int fds[2] = {-1, -1};
        int count = 0;
        if (const std::string refusal = requestRefusal(*request, static_cast<std::size_t>(n)); !refusal.empty()) {
            log.write("warden: refused " + refusal);
            answer.status = EINVAL;
        } else {
            // serve reports errno, or EIO when that is 0, so an error left by an earlier request
            // must not show up in this one.
            errno = 0;
            warden.serve(*request, answer, fds, count);
        }
        const bool sent = sendAnswer(fd, answer, fds, count);
        // Closed whether or not the answer went out: the engine has its own copies by now, and
        // these would pile up with each request.
        for (int i = 0; i < count; ++i) close(fds[i]);
        if (!sent) break;
        // Nothing of this request is left in the buffer when a shorter one arrives next.
        std::memset(static_cast<void*>(request.get()), 0, sizeof *request);
    }
    if (routes >= 0) close(routes);
    plumbing.tearDown();
}

// For the calling thread, and final: with no_new_privs set, running another program cannot bring a
// right back. The result of the ambient call is not looked at, because emptying the permitted set
// empties the ambient one too.
bool dropEveryCapability() {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    return setCapabilities(0, 0) && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

bool hasNetAdmin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // Asks for the effective set, the rights in force now and not merely permitted. CAP_NET_ADMIN
    // is number 12, so its bit is in the first half.
    return (data[0].effective & (1u << CAP_NET_ADMIN)) != 0;
}

bool keepOnlyNetAdmin() {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // Has to be read before the set is replaced below. Without the right, keep stays 0 and the
    // process ends up with no capability.
    std::uint32_t keep = hasNetAdmin() ? (1u << CAP_NET_ADMIN) : 0;
    // Root's engine makes its group in root's own tree, whose top folder has no write bit
    // even for root (mode 0555): as root, and only then, the warden keeps that override too.
    if (keep && getuid() == 0) keep |= 1u << CAP_DAC_OVERRIDE;
    return setCapabilities(keep, keep) && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// Takes over the descriptor; the destructor closes it.
WardenLink::WardenLink(int fd, EngineLog& log) : m_fd(fd), m_log(log) {}

// The watcher waits on both descriptors, so it is woken and joined before either is closed; a
// number closed earlier could already belong to another file.
WardenLink::~WardenLink() {
    if (m_watcher.joinable()) {
        const std::uint64_t one = 1;
        if (write(m_stopFd, &one, sizeof one) < 0) {}
        m_watcher.join();
    }
    if (m_stopFd >= 0) close(m_stopFd);
    if (m_fd >= 0) close(m_fd);
}

// Starts at most one watcher. onGone runs on the watcher's thread, so it must not destroy this
// link, whose destructor joins that thread. If no eventfd can be had, no watcher runs and onGone
// is not called.
void WardenLink::watch(std::function<void()> onGone) {
    if (m_watcher.joinable()) return;
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    if (m_stopFd < 0) return;
    m_watcher = std::thread([this, onGone = std::move(onGone)] {
        // No events asked for on the link: only its hang-up wakes this, never an answer.
        pollfd fds[2] = {{m_fd, 0, 0}, {m_stopFd, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
            // Looked at before the hang-up, so a link that is being destroyed does not report the
            // warden as gone.
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                m_log.write("the warden (the engine's privileged process) ended; the engine ends too");
                onGone();
                return;
            }
        }
    });
}

// One exchange: sends the request and waits for its answer, with room for wanted descriptors (at
// most 2) in fds. nullopt means that the link broke or the answer does not fit the request; a
// refusal by the warden comes back as an answer with its status set.
std::optional<WardenAnswer> WardenLink::ask(const WardenRequest& request, int* fds, int wanted) const {
    // Held from the send to the answer, so that two threads cannot take each other's answers.
    // Callers wait here while the warden serves someone else.
    const std::lock_guard lock(m_exchangeLock);
    if (send(m_fd, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return std::nullopt;
    WardenAnswer answer;
    iovec io{&answer, sizeof answer};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    // Repeated after a signal, because an answer left unread would be taken for that of the next
    // request. The flag makes descriptors close on exec from the moment they arrive.
    do n = recvmsg(m_fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    int got[2] = {-1, -1};
    int received = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The length without the header, divided by the size of an int: 8 bytes of data are two
        // descriptors.
        const int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (received < 2) got[received++] = fd;
            else close(fd);
        }
    }
    // A good answer carries exactly the descriptors asked for and a refusal none; any other number
    // makes the answer invalid.
    const bool whole = n == static_cast<ssize_t>(sizeof answer) && answer.magic == kWardenMagic &&
                       answer.ask == request.ask && received == (answer.status == 0 ? wanted : 0);
    if (!whole) {
        // What arrived is already open in this process and would leak if the answer were simply
        // dropped.
        for (int fd : got) {
            if (fd >= 0) close(fd);
        }
        return std::nullopt;
    }
    // After a refusal this writes -1. With wanted at 0, fds is not touched and may be null.
    for (int i = 0; i < wanted; ++i) fds[i] = got[i];
    // Callers read text as a C string, so its end is made certain here.
    answer.text[sizeof answer.text - 1] = '\0';
    return answer;
}

namespace {
WardenRequest requestOf(Ask ask, std::uint32_t flags = 0) {
    WardenRequest r;
    r.ask = static_cast<std::uint32_t>(ask);
    r.flags = flags;
    return r;
}
}  // namespace

// The TCP socket comes first, the UDP socket second, as loopbackPair fills them. The caller owns
// both; on any failure both are -1.
std::pair<int, int> WardenLink::socketPair(Ask what) {
    int fds[2] = {-1, -1};
    auto request = std::make_unique<WardenRequest>(requestOf(what));
    const auto a = ask(*request, fds, 2);
    if (!a || a->status != 0) return {-1, -1};
    return {fds[0], fds[1]};
}

std::pair<int, int> WardenLink::listeners() { return socketPair(Ask::Listeners); }

std::pair<int, int> WardenLink::lookupListeners() { return socketPair(Ask::Lookups); }

std::pair<int, int> WardenLink::lookupListeners6() { return socketPair(Ask::Lookups6); }

std::pair<int, int> WardenLink::listeners6() { return socketPair(Ask::Listeners6); }

int WardenLink::replySocket6(const Ipv6Address& address, std::uint16_t port) {
    int fd = -1;
    auto request = std::make_unique<WardenRequest>(requestOf(Ask::Reply6));
    request->count = 1;
    setEntryAddress6(request->entries[0], address);
    request->entries[0].port = port;
    const auto a = ask(*request, &fd, 1);
    // Hands the warden's error to the caller as if the bind had failed in this process. When the
    // link itself broke, errno is not set here.
    if (a && a->status != 0) errno = a->status;
    return a && a->status == 0 ? fd : -1;
}

void WardenLink::setIpv6Refused(bool refused) {
    auto request = std::make_unique<WardenRequest>(requestOf(Ask::Ipv6, refused ? 1 : 0));
    ask(*request);
}

std::optional<ProcessKey> WardenLink::programOfFlow6(bool tcp, const Ipv6Address& clientAddress, std::uint16_t clientPort,
                                                     const Ipv6Address& destinationAddress, std::uint16_t destinationPort) {
    // Tested here as well, because the warden would refuse such a request and write a log line for
    // it; the caller gets the same answer, no program, without an exchange.
    if (clientPort == 0 || destinationPort == 0 || !unicastAddress6(clientAddress) || !unicastAddress6(destinationAddress))
        return std::nullopt;
    auto request = std::make_unique<WardenRequest>(requestOf(Ask::Flow6, tcp ? 1 : 0));
    request->count = 2;
    setEntryAddress6(request->entries[0], clientAddress);
    request->entries[0].port = clientPort;
    setEntryAddress6(request->entries[1], destinationAddress);
    request->entries[1].port = destinationPort;
    const auto a = ask(*request);
    if (!a || a->status != 0 || a->pid <= 0) return std::nullopt;
    return ProcessKey{a->pid, a->startTicks};
}

// Returns a new socket that is not connected yet and belongs to the caller, or -1.
int WardenLink::upstream(bool tcp) {
    int fd = -1;
    auto request = std::make_unique<WardenRequest>(requestOf(Ask::Upstream, tcp ? 1 : 0));
    const auto a = ask(*request, &fd, 1);
    return a && a->status == 0 ? fd : -1;
}

int WardenLink::replySocket(std::uint32_t address, std::uint16_t port) {
    int fd = -1;
    auto request = std::make_unique<WardenRequest>(requestOf(Ask::Reply));
    request->count = 1;
    request->entries[0].address = address;
    request->entries[0].port = port;
    const auto a = ask(*request, &fd, 1);
    if (a && a->status != 0) errno = a->status;
    return a && a->status == 0 ? fd : -1;
}

int WardenLink::processEvents() {
    int fd = -1;
    auto request = std::make_unique<WardenRequest>(requestOf(Ask::Events));
    const auto a = ask(*request, &fd, 1);
    return a && a->status == 0 ? fd : -1;
}

std::string WardenLink::setUp() {
    auto request = std::make_unique<WardenRequest>(requestOf(Ask::SetUp));
    const auto a = ask(*request);
    // An empty string means success, so each failure needs a text: this one when no valid answer
    // came, the warden's own message, or a fixed one when that is empty.
    if (!a) return "rights: the engine's privileged process is gone";
    return a->status == 0 ? std::string() : std::string(a->text[0] ? a->text : "set-up refused");
}

// Sends the list in parts of up to kWardenEntries. With one line more than that, the first request
// is full and has flag 1, the second holds one entry and has flag 2. An empty list still sends one
// request with both flags, which replaces the earlier list with nothing.
void WardenLink::setLines(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& lines) {
    auto request = std::make_unique<WardenRequest>();
    std::size_t at = 0;
    do {
        *request = requestOf(Ask::Lines, at == 0 ? 1 : 0);
        while (at < lines.size() && request->count < kWardenEntries) {
            const auto& [address, port] = lines[at++];
            // One such entry would make the warden refuse the whole request, so it is left out
            // here.
            if (port == 0 || !unicastAddress(address)) continue;
            request->entries[request->count].address = address;
            request->entries[request->count].port = port;
            ++request->count;
        }
        // Tested after filling, so the list is ended even if its last entries were all skipped and
        // this request is empty.
        if (at >= lines.size()) request->flags |= 2;
        const auto a = ask(*request);
        if (!a || a->status != 0) {
            m_log.write("the lines' addresses were not taken into the table");
            // A list left half sent does no harm: it was not applied, and the next call starts a
            // new one with flag 1.
            return;
        }
    } while (at < lines.size());
}

void WardenLink::tearDown() {
    auto request = std::make_unique<WardenRequest>(requestOf(Ask::TearDown));
    ask(*request);
}

std::optional<ProcessKey> WardenLink::programOfFlow(bool tcp, std::uint32_t clientAddress, std::uint16_t clientPort,
                                                    std::uint32_t destinationAddress, std::uint16_t destinationPort,
                                                    bool* released) {
    if (clientPort == 0 || destinationPort == 0 || !unicastAddress(clientAddress) || !unicastAddress(destinationAddress))
        return std::nullopt;
    auto request = std::make_unique<WardenRequest>(requestOf(Ask::Flow, tcp ? 1 : 0));
    request->count = 2;
    request->entries[0].address = clientAddress;
    request->entries[0].port = clientPort;
    request->entries[1].address = destinationAddress;
    request->entries[1].port = destinationPort;
    const auto a = ask(*request);
    if (!a || a->status != 0 || a->pid <= 0) return std::nullopt;
    // Written only when a program was found; otherwise the caller's value stays as it was.
    if (released) *released = (a->flags & 1) != 0;
    return ProcessKey{a->pid, a->startTicks};
}

// Sent in parts in the same way as setLines, so an empty list of programs reaches the warden too.
// The warden hands the list on only when its last part has arrived.
void WardenLink::keepOnly(const std::vector<ProcessKey>& chosen) {
    auto request = std::make_unique<WardenRequest>();
    std::size_t at = 0;
    do {
        *request = requestOf(Ask::Chosen, at == 0 ? 1 : 0);
        while (at < chosen.size() && request->count < kWardenEntries) {
            const ProcessKey& k = chosen[at++];
            // Left out because requestRefusal would turn down the whole request for it.
            if (k.pid <= 0 || k.startTicks == 0) continue;
            request->entries[request->count].pid = k.pid;
            request->entries[request->count].startTicks = k.startTicks;
            ++request->count;
        }
        if (at >= chosen.size()) request->flags |= 2;
        const auto a = ask(*request);
        if (!a || a->status != 0) {
            m_log.write("the warden did not take the list of routed programs");
            return;
        }
    } while (at < chosen.size());
}

// Each request repeats the top process as entry 0, because the warden checks and moves every
// request by itself. With kWardenEntries descendants there are two requests, one with all but the
// last and one with the last; with none there is still one, for the top process.
bool WardenLink::moveProgram(const ProcessInfo& top, const std::vector<ProcessInfo>& descendants) {
    auto request = std::make_unique<WardenRequest>();
    bool moved = false;
    std::size_t at = 0;
    // A request holds the top process and up to kWardenEntries - 1 descendants.
    do {
        *request = requestOf(Ask::Move);
        request->entries[0].pid = top.pid;
        request->entries[0].startTicks = top.startTicks;
        request->count = 1;
        while (at < descendants.size() && request->count < kWardenEntries) {
            const auto& d = descendants[at++];
            if (d.pid <= 0 || d.startTicks == 0) continue;
            request->entries[request->count].pid = d.pid;
            request->entries[request->count].startTicks = d.startTicks;
            ++request->count;
        }
        const auto a = ask(*request);
        // A later part can fail after an earlier one worked, for instance when the top process
        // ended, so the result tells whether any part was moved.
        if (!a || a->status != 0) return moved;
        if (a->flags & 1) moved = true;
        // The callback is tested before the exchange, so the flag is not used up while none is
        // set. The exchange lets one thread through, once in the life of the link.
        if ((a->flags & 2) && m_onRightsShort && !m_rightsShortSent.exchange(true)) m_onRightsShort();
    } while (at < descendants.size());
    return moved;
}

bool WardenLink::isMoved(const ProcessKey& process) const {
    auto request = std::make_unique<WardenRequest>(requestOf(Ask::IsMoved));
    request->count = 1;
    request->entries[0].pid = process.pid;
    request->entries[0].startTicks = process.startTicks;
    const auto a = ask(*request);
    // Also false when the warden cannot be reached, so false does not prove that the process is
    // outside the groups.
    return a && a->status == 0 && (a->flags & 1);
}

}  // namespace norvela::proxyengine::plumbing
