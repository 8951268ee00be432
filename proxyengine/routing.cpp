// The Linux routing: cgroup + nftables + policy route, and the relay.
#include "proxyengine/routing.h"

#include "proxyengine/plumbing/kernel_plumbing.h"
#include "proxyengine/plumbing/netfilter.h"
#include "proxyengine/plumbing/process_mover.h"
#include "proxyengine/relay/relay.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <string_view>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace norvela::proxyengine {

namespace {

// Joins the kernel plumbing, the process mover and the relay behind the Routing interface, so that
// the traffic of chosen programs ends up at the local relay. Starting runs in a fixed order: check
// rights, remove leftovers, open the relay's ports, build the kernel objects around those ports,
// then start the relay and the mover. Stopping undoes this in reverse. While it runs, name changes
// go to the mover, line changes go to the plumbing and the relay, and the relay asks the plumbing
// which program a flow belongs to. The free functions at the end clean up without starting
// anything.
bool hasCapability(int capability) {
    // Version 3 of the capability call fills two 32-bit blocks, hence the array of two; pid 0
    // means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // CAP_NET_ADMIN is 12, so it is bit 12 of data[0]; a capability numbered 40 would be bit 8 of
    // data[1].
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

class LinuxRouting : public Routing {
public:
    LinuxRouting(const EngineArgs& args, LinePool& pool, const CountLedger& ledger, EngineLog& log,
                 const plumbing::InstanceNames& names, int recordDir, const std::string& recordName)
        : m_log(log),
          m_recordDir(recordDir),
          m_plumbing(names, recordDir, recordName, log),
          m_mover(m_plumbing, m_processes, ledger, std::chrono::milliseconds(args.scanMs)),
          m_relay(relay::RelaySettings{args.name, args.password, m_plumbing.names().bypassMark}, pool,
                  [this](bool tcp, std::uint32_t ca, std::uint16_t cp, std::uint32_t da, std::uint16_t dp) {
                      return m_plumbing.programOfFlow(tcp, ca, cp, da, dp);
                  },
                  log) {}

    ~LinuxRouting() override { stop(); }

    std::string start() override {
        // Checked first, so that without the right nothing in the kernel is touched.
        if (!hasCapability(CAP_NET_ADMIN)) return "rights: CAP_NET_ADMIN is missing";
        if (m_recordDir < 0)
            return "rights: no private folder of this user for the undo record, or another engine of this user and "
                   "folder runs";
        // Must come before setUp(), which would otherwise meet the objects of an engine that did
        // not clean up.
        if (const std::string left = m_plumbing.cleanLeftovers(); !left.empty())
            m_log.write("removed what an earlier engine left: " + left);
        // The relay opens before the plumbing is set up because setUp() needs the TCP and UDP
        // ports it got.
        if (const std::string error = m_relay.open(); !error.empty()) return "rights: " + error;
        if (const std::string error = m_plumbing.setUp(m_relay.tcpPort(), m_relay.udpPort()); !error.empty()) {
            // The first letter is left off so that "Permission" and "permission" both match;
            // "ermitted" catches "Operation not permitted".
            const bool denied = error.find("ermission") != std::string::npos ||
                                error.find("ermitted") != std::string::npos;
            // A text that already carries the prefix goes out as it is, so it is not prefixed
            // twice.
            if (isRightsFailure(error)) return error;
            return (denied ? "rights: " : "kernel: ") + error;
        }
        m_relay.start();
        const bool events = m_mover.start();
        m_hearsStarts = events;
        m_started = true;
        m_log.write(events ? "program starts are heard through the process-events connector"
                           : "program starts are found by scanning /proc (no process-events connector here)");
        m_log.write("routing on: relay TCP port " + std::to_string(m_relay.tcpPort()) + ", UDP port " +
                    std::to_string(m_relay.udpPort()) + ", table " + m_plumbing.names().table);
        return {};
    }

    void stop() override {
        // Makes a second call harmless: the destructor calls stop() again after an explicit stop.
        if (!m_started) return;
        m_started = false;
        // The mover goes first and the kernel objects last, the reverse of start().
        m_mover.stop();
        m_relay.stop();
        m_plumbing.tearDown();
    }

    void setRoutedNames(const NameList& names, const NameList& counted) override { m_mover.setNames(names, counted); }

    void countGranted() override { m_mover.scanSoon(); }
    void setOnProgramStart(std::function<void()> onStart) override { m_mover.setOnProgramStart(std::move(onStart)); }
    void setOnRightsShort(std::function<void()> onShort) override { m_plumbing.setOnRightsShort(std::move(onShort)); }
    bool hearsProgramStarts() const override { return m_hearsStarts; }

    void linesChanged(const std::vector<PoolLine>& lines) override {
        std::vector<std::pair<std::uint32_t, std::uint16_t>> addresses;
        for (const auto& line : lines) {
            in_addr a{};
            const long port = std::strtol(line.port.c_str(), nullptr, 10);
            // strtol gives 0 for an empty or non-numeric port and a huge value on overflow, so the
            // range test drops both. A line whose address is not dotted IPv4 is left out too.
            if (inet_pton(AF_INET, line.ip.c_str(), &a) == 1 && port > 0 && port < 65536)
                addresses.emplace_back(ntohl(a.s_addr), static_cast<std::uint16_t>(port));
        }
        // The plumbing learns the new addresses before the relay is told that the lines changed.
        m_plumbing.setLines(addresses);
        m_relay.linesChanged();
    }

private:
    EngineLog& m_log;
    int m_recordDir;
    ProcProcessSource m_processes;
    // Declared before the mover and the relay because members are built in this order, and both
    // take something from the plumbing in the constructor.
    plumbing::KernelPlumbing m_plumbing;
    plumbing::ProcessMover m_mover;
    relay::Relay m_relay;
    bool m_started = false;
    bool m_hearsStarts = false;
};

}  // namespace

bool isRightsFailure(const std::string& cause) { return cause.rfind("rights: ", 0) == 0; }

std::unique_ptr<Routing> makeLinuxRouting(const EngineArgs& args, LinePool& pool, const CountLedger& ledger,
                                          EngineLog& log, const plumbing::InstanceNames& names, int recordDir,
                                          const std::string& recordName) {
    return std::make_unique<LinuxRouting>(args, pool, ledger, log, names, recordDir, recordName);
}

std::string cleanRoutingLeftovers(const plumbing::InstanceNames& names, int recordDir, const std::string& recordName,
                                  EngineLog& log) {
    // Built just for the cleanup; setUp() is not called on it.
    plumbing::KernelPlumbing plumbing(names, recordDir, recordName, log);
    return plumbing.cleanLeftovers();
}

std::string removeEveryUsersRouting(const std::string& engineFolder) {
    std::string removed;
    for (const std::string& table : plumbing::inetTableNames()) {
        // "kestrune_<uid>_<8 hex digits>": the uid is the only part taken from the name, and
        // the table goes only if it is exactly the one that uid's engine of this folder makes.
        constexpr std::string_view prefix = "kestrune_";
        // With start position 0, rfind tests index 0 alone, so this is a "starts with" test.
        if (table.rfind(prefix, 0) != 0) continue;
        const auto cut = table.find('_', prefix.size());
        // For "kestrune_1000_0a1b2c3d" the prefix is 9 long and cut is 13, leaving "1000". An
        // empty uid is refused, as is one over 10 digits, the length of the largest 32-bit number.
        if (cut == std::string::npos || cut == prefix.size() || cut - prefix.size() > 10) continue;
        const std::string digits = table.substr(prefix.size(), cut - prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const unsigned long uid = std::strtoul(digits.c_str(), nullptr, 10);
        // Ten digits can still exceed 32 bits, and the cast below would wrap: 4294968296 would
        // turn into uid 1000.
        if (uid > 0xffffffffu) continue;
        const auto names = plumbing::instanceNamesFor(static_cast<uid_t>(uid), engineFolder);
        if (names.table != table) continue;
        plumbing::deleteTable(names.table);
        plumbing::deletePolicyRoute(names.mark, names.routeTable, names.priority);
        removed += (removed.empty() ? "" : ", ") + table;
    }
    return removed;
}

}  // namespace norvela::proxyengine
