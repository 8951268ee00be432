// The kernel's network side of routing: the engine's nftables table (through libnftables),
// the policy rule and local route that deliver marked packets to the relay (rtnetlink),
// and which group a socket belongs to (sock_diag). Each change has its undo.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvela::proxyengine::plumbing {

struct TableSpec {
    std::string table;           // inet table name
    std::string groupNftPath;    // our group as nftables names it ("unified/kestrune-x")
    std::uint32_t mark = 0;      // routed packets
    std::uint32_t bypassMark = 0;  // the engine's own upstream sockets
    std::uint16_t tcpPort = 0;   // relay listeners on 127.0.0.1
    std::uint16_t udpPort = 0;
    unsigned level = 1;          // the group's depth below the cgroup2 root
    std::uint16_t lookupTcpPort = 0;  // the relay's name-lookup listeners on 127.0.0.1 (0: none)
    std::uint16_t lookupUdpPort = 0;
    std::uint16_t tcp6Port = 0;  // the relay's IPv6 listeners on ::1 (0: routed programs' IPv6 is refused)
    std::uint16_t udp6Port = 0;
    std::uint16_t lookupTcp6Port = 0;  // the lookup listeners on ::1 (0: lookups over IPv6 are refused)
    std::uint16_t lookupUdp6Port = 0;
    // Groups an earlier engine kept for running programs (as nftables names them, and their
    // depth): every rule that matches our group matches each of them too.
    std::vector<std::pair<std::string, unsigned>> keptGroups{};
};

using Ipv6Address = std::array<std::uint8_t, 16>;  // network order

struct LocalNetwork6 {
    Ipv6Address address{};
    unsigned prefix = 0;
    bool operator==(const LocalNetwork6&) const = default;
    bool operator<(const LocalNetwork6& o) const { return address != o.address ? address < o.address : prefix < o.prefix; }
};

// A network the machine reaches directly (a route of scope link in the main table).
struct LocalNetwork {
    std::uint32_t address = 0;  // host order, the network's first address
    unsigned prefix = 0;
    bool operator==(const LocalNetwork&) const = default;
    bool operator<(const LocalNetwork& o) const { return address != o.address ? address < o.address : prefix < o.prefix; }
};

// The ruleset text (also what the tests and the README show).
std::string tableText(const TableSpec& spec);
// "" on success, else nftables' own error text.
std::string runNft(const std::string& commands);
std::string loadTable(const TableSpec& spec);
// Deleting a table that is not there is no error.
std::string deleteTable(const std::string& table);
bool tableExists(const std::string& table);
// The names of every inet table of this network namespace.
std::vector<std::string> inetTableNames();
// Keeps the lines' addresses out of the diversion (the set "lines").
std::string setLineAddresses(const std::string& table, const std::vector<std::pair<std::uint32_t, std::uint16_t>>& lines);

// The IPv4 networks of the main table's link-scope unicast routes (the machine's directly
// connected networks), sorted; none shorter than /8, so an on-link default route (a tunnel)
// never passes for one. nullopt when the kernel could not be asked.
std::optional<std::vector<LocalNetwork>> connectedNetworks();
// The same for IPv6 (none shorter than /16; fe80::/10 is left out anyway).
std::optional<std::vector<LocalNetwork6>> connectedNetworks6();
// Keeps these networks out of the diversion (the sets "local_nets" and "local_nets6").
std::string setLocalNetworks(const std::string& table, const std::vector<LocalNetwork>& networks,
                             const std::vector<LocalNetwork6>& networks6);
// Refuses (true) or lets through to the relay (false) the IPv6 of the group: the rules of the
// chain "refuse_out" for a table made from spec.
std::string setIpv6Refused(const TableSpec& spec, bool refused);
// A netlink socket that becomes readable when an IPv4 route or address changes (-1 if none).
int openRouteMonitor();

// fwmark rule -> routeTable, and "local 0.0.0.0/0 dev lo" in routeTable (with ipv6, the same
// for IPv6: "local ::/0 dev lo"). "" on success.
std::string addPolicyRoute(std::uint32_t mark, std::uint32_t routeTable, std::uint32_t priority, bool ipv6 = false);
// Removes both, for both families; absent ones are no error.
void deletePolicyRoute(std::uint32_t mark, std::uint32_t routeTable, std::uint32_t priority);
// Of either family.
bool policyRuleExists(std::uint32_t mark, std::uint32_t routeTable);

// The cgroup id of the local socket with this 4-tuple (addresses and ports in host order,
// local side first); nullopt when no such socket is found.
std::optional<std::uint64_t> socketGroup(bool tcp, std::uint32_t localAddress, std::uint16_t localPort,
                                         std::uint32_t remoteAddress, std::uint16_t remotePort);

std::optional<std::uint64_t> socketGroup6(bool tcp, const Ipv6Address& localAddress, std::uint16_t localPort,
                                          const Ipv6Address& remoteAddress, std::uint16_t remotePort);

// "net:[4026531840]" of this process.
std::string currentNetns();

}  // namespace norvela::proxyengine::plumbing
