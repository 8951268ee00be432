// The Linux routing: cgroup + nftables + policy route, and the relay.
#include "proxyengine/linux_routing.h"

#include "proxyengine/plumbing/kernel_plumbing.h"
#include "proxyengine/plumbing/netfilter.h"
#include "proxyengine/plumbing/process_mover.h"
#include "proxyengine/plumbing/warden.h"
#include "proxyengine/relay/relay.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <unistd.h>

namespace norvela::proxyengine {

namespace {

// Decides which programs' traffic goes through the relay and builds or undoes the kernel side of
// that. Once started, the mover puts programs into the routed group through the warden, and the
// relay asks two callbacks about a flow: which program it belongs to, then whether it is routed,
// held or sent straight out. The ledger's verdicts and the set of released programs feed that
// second answer. Below the class, two functions remove routing that earlier engines left: one for
// a single user, one for all users of a folder. Line changes reach the warden only between start
// and stop.
class LinuxRouting : public Routing {
public:
    // Members are built in the order they are declared, not as listed here: m_nowhere and
    // m_processes must exist before m_mover takes them. settingsOf runs while m_relay is being
    // built, so it may store callbacks on this object but must not call into m_relay.
    LinuxRouting(const EngineArgs& args, LinePool& pool, const CountLedger& ledger, EngineLog& log,
                 const plumbing::InstanceNames& names, plumbing::WardenLink* warden, std::string withoutWarden)
        : m_log(log),
          m_names(names),
          m_warden(warden),
          m_withoutWarden(std::move(withoutWarden)),
          m_mover(warden ? static_cast<plumbing::ProgramGroups&>(*warden) : m_nowhere, m_processes, ledger,
                  std::chrono::milliseconds(args.scanMs)),
          m_ledger(ledger),
          m_relay(settingsOf(args, names, warden), pool,
                  [this](bool tcp, std::uint32_t ca, std::uint16_t cp, std::uint32_t da, std::uint16_t dp) {
                      if (!m_warden) return std::optional<ProcessKey>();
                      bool released = false;
                      const auto program = m_warden->programOfFlow(tcp, ca, cp, da, dp, &released);
                      // The warden answers through released as well as the return value. A program
                      // reported so stays in m_released for the life of this object, and wayOf
                      // then sends its flows Direct.
                      if (program && released) {
                          const std::lock_guard lock(m_releasedLock);
                          m_released.insert(*program);
                      }
                      return program;
                  },
                  log) {
        if (warden) m_mover.setEventsSource([warden] { return warden->processEvents(); });
    }

    // The threads' owners are stopped before the members go; after an earlier stop, or when start
    // did not succeed, this does nothing.
    ~LinuxRouting() override { stop(); }

    std::string start() override {
        if (!m_warden) return m_withoutWarden;
        // The relay opens before the kernel is touched, so a failure here returns with no table or
        // rule made.
        if (const std::string error = m_relay.open(); !error.empty()) return "rights: " + error;
        if (const std::string error = m_warden->setUp(); !error.empty()) {
            // The first letter is left out so that both "Permission denied" and "permission
            // denied" match; "Operation not permitted" is caught by the second search.
            const bool denied = error.find("ermission") != std::string::npos ||
                                error.find("ermitted") != std::string::npos;
            if (isRightsFailure(error)) return error;
            return (denied ? "rights: " : "kernel: ") + error;
        }
        // The relay runs before the mover, so a program that is moved finds something already
        // taking its connections.
        m_relay.start();
        const bool events = m_mover.start();
        m_hearsStarts = events;
        m_started = true;
        m_log.write(events ? "program starts are heard through the process-events connector"
                           : "program starts are found by scanning /proc (no process-events connector here)");
        m_log.write("routing on: relay TCP port " + std::to_string(m_relay.tcpPort()) + ", UDP port " +
                    std::to_string(m_relay.udpPort()) + ", name lookups TCP port " + std::to_string(m_relay.lookupTcpPort()) +
                    ", UDP port " + std::to_string(m_relay.lookupUdpPort()) +
                    (m_relay.tcp6Port() ? ", IPv6 through the lines" : ", IPv6 refused (none here)") + ", table " + m_names.table);
        // An empty text means success; any other text is the cause of the failure.
        return {};
    }

    void stop() override {
        if (!m_started) return;
        m_started = false;
        // The reverse of start: first no more programs are moved, then the relay ends, and the
        // kernel rules go last. m_warden needs no check, as m_started is set only after start has
        // found one.
        m_mover.stop();
        m_relay.stop();
        m_warden->tearDown();
    }

    void setRoutedNames(const NameList& names, const NameList& counted) override { m_mover.setNames(names, counted); }

    void countGranted() override { m_mover.scanSoon(); }
    void setOnProgramStart(std::function<void()> onStart) override { m_mover.setOnProgramStart(std::move(onStart)); }
    void setOnRightsShort(std::function<void()> onShort) override {
        if (m_warden) m_warden->setOnRightsShort(std::move(onShort));
    }
    bool hearsProgramStarts() const override { return m_hearsStarts; }
    bool carries(const ProcessInfo& process) const override {
        return m_started && m_warden && m_warden->isMoved(process.key());
    }

    void linesChanged(const std::vector<PoolLine>& lines) override {
        std::vector<std::pair<std::uint32_t, std::uint16_t>> addresses;
        for (const auto& line : lines) {
            in_addr a{};
            // Text without a leading number gives 0, which the range check drops along with
            // anything above 65535. An address that is not dotted IPv4 is left out too; the rest
            // are passed on in host byte order.
            const long port = std::strtol(line.port.c_str(), nullptr, 10);
            if (inet_pton(AF_INET, line.ip.c_str(), &a) == 1 && port > 0 && port < 65536)
                addresses.emplace_back(ntohl(a.s_addr), static_cast<std::uint16_t>(port));
        }
        // Before a successful start, and after stop, only the relay hears of the change.
        if (m_started) m_warden->setLines(addresses);
        m_relay.linesChanged();
    }

private:
    // Moves nothing: the mover of an engine without its privileged process never runs.
    struct Nowhere : plumbing::ProgramGroups {
        bool moveProgram(const ProcessInfo&, const std::vector<ProcessInfo>&) override { return false; }
        bool isMoved(const ProcessKey&) const override { return false; }
    };

    // A counted program's flows wait for the client's verdict (the question's time-out, the
    // client's service check of up to three tries of 10 s, and some slack); a program that
    // left routing, or that the client refused, goes straight out from the engine's sockets.
    relay::FlowWay wayOf(const std::optional<ProcessKey>& program) {
        // A flow whose program is unknown is routed, not let out directly.
        if (!program) return relay::FlowWay::Route;
        {
            const std::lock_guard lock(m_releasedLock);
            // Checked before the ledger, so a released program goes Direct even if its count was
            // granted. The lock is let go before the mover or the ledger is asked.
            if (m_released.contains(*program)) return relay::FlowWay::Direct;
        }
        if (!m_mover.isCounted(*program)) return relay::FlowWay::Route;
        switch (m_ledger.verdict(*program)) {
        case CountVerdict::Granted:
            return relay::FlowWay::Route;
        case CountVerdict::Refused:
            return relay::FlowWay::Direct;
        // No verdict yet: the flow waits, within the holdLimit set below.
        default:
            return relay::FlowWay::Hold;
        }
    }

    relay::RelaySettings settingsOf(const EngineArgs& args, const plumbing::InstanceNames& names,
                                    plumbing::WardenLink* warden) {
        relay::RelaySettings settings;
        settings.wayOf = [this](const std::optional<ProcessKey>& program) { return wayOf(program); };
        // The 35 s are three tries of 10 s plus 5 s of slack. With askTimeoutMs at 60000, a flow
        // may be held for 95 s.
        settings.holdLimit = std::chrono::milliseconds(args.askTimeoutMs) + std::chrono::seconds(35);
        settings.udpIdle = std::chrono::seconds(args.udpIdleSeconds);
        settings.user = args.name;
        settings.password = args.password;
        settings.upstreamMark = names.bypassMark;
        settings.resolverAddress = args.resolverAddress;
        settings.resolverPort = args.resolverPort;
        // Without a warden the socket callbacks keep their defaults; start refuses before the
        // relay would open.
        if (!warden) return settings;
        relay::PrivilegedSockets& sockets = settings.sockets;
        // These callbacks hold the bare warden pointer, so the warden must outlive this object;
        // main resets the routing before it ends the warden.
        sockets.listeners = [warden] { return warden->listeners(); };
        sockets.upstream = [warden](bool tcp) { return warden->upstream(tcp); };
        sockets.reply = [warden](std::uint32_t address, std::uint16_t port) { return warden->replySocket(address, port); };
        sockets.lookups = [warden] { return warden->lookupListeners(); };
        sockets.listeners6 = [warden] { return warden->listeners6(); };
        sockets.lookups6 = [warden] { return warden->lookupListeners6(); };
        sockets.reply6 = [warden](const relay::Ipv6Bytes& address, std::uint16_t port) {
            return warden->replySocket6(address, port);
        };
        settings.programOf6 = [warden](bool tcp, const relay::Ipv6Bytes& ca, std::uint16_t cp, const relay::Ipv6Bytes& da,
                                       std::uint16_t dp) { return warden->programOfFlow6(tcp, ca, cp, da, dp); };
        settings.ipv6Refused = [warden](bool refused) { warden->setIpv6Refused(refused); };
        return settings;
    }

    EngineLog& m_log;
    plumbing::InstanceNames m_names;
    plumbing::WardenLink* m_warden;
    std::string m_withoutWarden;
    Nowhere m_nowhere;
    ProcProcessSource m_processes;
    plumbing::ProcessMover m_mover;
    const CountLedger& m_ledger;
    std::mutex m_releasedLock;  // guards m_released
    std::set<ProcessKey> m_released;  // programs whose earlier sockets now go straight out
    // Declared after the mover, the ledger and the released set because its callbacks use them: it
    // is built after them and destroyed before them.
    relay::Relay m_relay;
    bool m_started = false;
    bool m_hearsStarts = false;
};

}  // namespace

std::unique_ptr<Routing> makeLinuxRouting(const EngineArgs& args, LinePool& pool, const CountLedger& ledger,
                                          EngineLog& log, const plumbing::InstanceNames& names,
                                          plumbing::WardenLink* warden, const std::string& withoutWarden) {
    return std::make_unique<LinuxRouting>(args, pool, ledger, log, names, warden, withoutWarden);
}

std::string cleanRoutingLeftovers(const plumbing::InstanceNames& names, int recordDir, const std::string& recordName,
                                  EngineLog& log) {
    // Works in the calling process, without a warden, so the caller must still have the rights to
    // change the kernel's tables.
    plumbing::KernelPlumbing plumbing(names, recordDir, recordName, log);
    return plumbing.cleanLeftovers();
}

std::string removeEveryUsersRouting(const std::string& engineFolder) {
    std::string removed;
    for (const std::string& table : plumbing::inetTableNames()) {
        // "kestrune_<uid>_<8 hex digits>": the uid is the only part taken from the name, and
        // the table goes only if it is exactly the one that uid's engine of this folder makes.
        constexpr std::string_view prefix = "kestrune_";
        if (table.rfind(prefix, 0) != 0) continue;
        const auto cut = table.find('_', prefix.size());
        // For "kestrune_1000_1a2b3c4d" the prefix is 9 long and cut is 13, so the uid text is the
        // 4 characters "1000". A missing second underscore or an empty uid is skipped, and so are
        // more than 10 characters, the length of the largest 32-bit number.
        if (cut == std::string::npos || cut == prefix.size() || cut - prefix.size() > 10) continue;
        const std::string digits = table.substr(prefix.size(), cut - prefix.size());
        // strtoul would also take blanks and a sign, so only plain digits get that far.
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const unsigned long uid = std::strtoul(digits.c_str(), nullptr, 10);
        // Ten digits can still exceed 32 bits: 4294967296 would become uid 0 in the cast below.
        if (uid > 0xffffffffu) continue;
        const auto names = plumbing::instanceNamesFor(static_cast<uid_t>(uid), engineFolder);
        if (names.table != table) continue;
        plumbing::deleteTable(names.table);
        // Mark, route table and priority come from the recomputed names, as the table's name does
        // not carry them.
        plumbing::deletePolicyRoute(names.mark, names.routeTable, names.priority);
        removed += (removed.empty() ? "" : ", ") + table;
    }
    return removed;
}

}  // namespace norvela::proxyengine
