// The kernel's network side of routing: the engine's nftables table (through libnftables),
// the policy rule and local route that deliver marked packets to the relay (rtnetlink),
// and which group a socket belongs to (sock_diag). Each change has its undo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
// Keeps these networks out of the diversion (the set "local_nets").
std::string setLocalNetworks(const std::string& table, const std::vector<LocalNetwork>& networks);
// A netlink socket that becomes readable when an IPv4 route or address changes (-1 if none).
int openRouteMonitor();

// fwmark rule -> routeTable, and "local 0.0.0.0/0 dev lo" in routeTable. "" on success.
std::string addPolicyRoute(std::uint32_t mark, std::uint32_t routeTable, std::uint32_t priority);
// Removes both; absent ones are no error.
void deletePolicyRoute(std::uint32_t mark, std::uint32_t routeTable, std::uint32_t priority);
bool policyRuleExists(std::uint32_t mark, std::uint32_t routeTable);

// The cgroup id of the local socket with this 4-tuple (addresses and ports in host order,
// local side first); nullopt when no such socket is found.
std::optional<std::uint64_t> socketGroup(bool tcp, std::uint32_t localAddress, std::uint16_t localPort,
                                         std::uint32_t remoteAddress, std::uint16_t remotePort);

// "net:[4026531840]" of this process.
std::string currentNetns();

}  // namespace norvela::proxyengine::plumbing
