// nftables, rtnetlink and sock_diag.
#include "proxyengine/plumbing/netfilter.h"

#include <nftables/libnftables.h>

#include <algorithm>
#include <functional>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/fib_rules.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace norvela::proxyengine::plumbing {

namespace {

// Eight hex digits with leading zeros, so a mark of 1 becomes 0x00000001, a form nft reads as a
// number.
std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Takes the address in host byte order and swaps it for inet_ntop, which wants network order:
// 0x7f000001 gives 127.0.0.1.
std::string ipText(std::uint32_t address) {
    in_addr a{htonl(address)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// One request on a fresh netlink socket, read until its answer (an error or the data).
class Netlink {
public:
    // A failed socket() leaves m_fd negative and throws nothing, so users of fd() must test it
    // before sending; ack() tests it itself.
    explicit Netlink(int protocol) : m_fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)) {
        if (m_fd >= 0) {
            // Without this one-second limit a recv on a socket that gets no answer would block for
            // good. With it, recv fails and the caller reports an error.
            timeval tv{1, 0};
            setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
    }
    ~Netlink() {
        if (m_fd >= 0) close(m_fd);
    }
    // The object owns the descriptor; a copy would close it a second time, perhaps after the
    // number had been given to something else.
    Netlink(const Netlink&) = delete;
    Netlink& operator=(const Netlink&) = delete;

    // Returns 0 or a positive errno for an acknowledged request.
    int ack(void* message, std::size_t size) {
        // Turns an unopened socket into an error code, and falls back to EINVAL because a return
        // of 0 would mean success.
        if (m_fd < 0) return errno ? errno : EINVAL;
        if (send(m_fd, message, size, 0) < 0) return errno;
        char buf[8192];
        // One recv is enough: the request carries NLM_F_ACK and the socket is used for this one
        // exchange, so the next datagram is its answer.
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return n < 0 ? errno : EIO;
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        // The kernel sends an acknowledgement as an NLMSG_ERROR message whose error is 0 on
        // success and a negative errno otherwise. Negating covers both: 0 stays 0, and -17
        // (EEXIST) becomes 17.
        if (h->nlmsg_type == NLMSG_ERROR) return -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        return 0;
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// A request built in place. nlmsg_len serves as the write position, so it must be set to the
// length of the fixed header before the first attribute is added. The buffer starts zeroed, which
// leaves padding and unset header fields at 0. It holds no pointers into itself, so returning it
// by value is fine.
struct Message {
    alignas(NLMSG_ALIGNTO) char buf[512]{};
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf); }
    // Appends one attribute at the aligned end of the message and moves the end forward. Callers
    // keep the total within the 512 bytes: a rule message takes 28 bytes of headers and four
    // attributes of 8 bytes, 60 in all.
    void attribute(unsigned short type, const void* data, unsigned short size) {
        nlmsghdr* h = header();
        auto* a = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(h->nlmsg_len));
        a->rta_type = type;
        a->rta_len = RTA_LENGTH(size);
        std::memcpy(RTA_DATA(a), data, size);
        // rta_len holds the unpadded size, as the kernel expects, while the message length grows
        // by the padded size so that the next attribute starts aligned.
        h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(a->rta_len);
    }
    void u32(unsigned short type, std::uint32_t v) { attribute(type, &v, sizeof v); }
};

// Builds the same selector for adding and deleting, so a deletion names exactly the mark, table
// and priority that addPolicyRoute used.
Message ruleMessage(int type, int flags, std::uint32_t mark, std::uint32_t routeTable, std::uint32_t priority,
                    int family = AF_INET) {
    Message m;
    nlmsghdr* h = m.header();
    h->nlmsg_len = NLMSG_LENGTH(sizeof(fib_rule_hdr));
    h->nlmsg_type = static_cast<unsigned short>(type);
    h->nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
    auto* rule = static_cast<fib_rule_hdr*>(NLMSG_DATA(h));
    rule->family = static_cast<unsigned char>(family);
    rule->action = FR_ACT_TO_TBL;
    // The header has only 8 bits for the table. It is left unspecified and the FRA_TABLE attribute
    // carries the full 32-bit number.
    rule->table = RT_TABLE_UNSPEC;
    m.u32(FRA_TABLE, routeTable);
    m.u32(FRA_FWMARK, mark);
    // A full mask compares the whole mark: a rule for mark 0x1 does not match a packet marked 0x3.
    m.u32(FRA_FWMASK, 0xffffffffu);
    m.u32(FRA_PRIORITY, priority);
    return m;
}

Message routeMessage(int type, int flags, std::uint32_t routeTable, int family = AF_INET) {
    Message m;
    nlmsghdr* h = m.header();
    h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    h->nlmsg_type = static_cast<unsigned short>(type);
    h->nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
    rt->rtm_family = static_cast<unsigned char>(family);
    // A zero-length destination matches every address. With type local on the loopback interface,
    // the kernel treats any destination looked up in this table as its own and delivers the packet
    // here, which is what lets it reach the divert chain.
    rt->rtm_dst_len = 0;
    rt->rtm_table = RT_TABLE_UNSPEC;
    rt->rtm_protocol = RTPROT_STATIC;
    // Routes of type local belong to host scope.
    rt->rtm_scope = RT_SCOPE_HOST;
    rt->rtm_type = RTN_LOCAL;
    m.u32(RTA_TABLE, routeTable);
    m.u32(RTA_OIF, if_nametoindex("lo"));
    return m;
}

}  // namespace

namespace {

// The chain refuse_out: lookups over IPv6 (the lookup listeners speak IPv4) and, while IPv6
// is refused, the rest of the group's IPv6 but loopback, link-local, multicast and the local
// networks. Refused at once, a program falls back to IPv4.
std::vector<std::string> refuseRules(const TableSpec& s, bool refused) {
    // Must be spelled exactly like the group text in tableText, which searches the finished lines
    // for that text to repeat them for the kept groups.
    const std::string group = "socket cgroupv2 level " + std::to_string(s.level) + " \"" + s.groupNftPath + "\"";
    const std::string reject = " reject with icmpx type admin-prohibited";
    std::vector<std::string> rules;
    // Comes ahead of the exemptions below, so a lookup sent to ::1 or to a resolver on the local
    // network is refused as well. Once there is an IPv6 lookup listener the rule is left out and
    // the lookups chain redirects those packets instead.
    if (s.lookupTcpPort != 0 && s.lookupTcp6Port == 0)
        rules.push_back("meta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 " + group + reject);
    if (refused) {
        // The two returns must stand before the reject. A return in a base chain ends in its
        // policy, here accept, so the exempt destinations never reach the last rule.
        rules.push_back("meta nfproto ipv6 ip6 daddr { ::1, fe80::/10, ff00::/8 } return");
        rules.push_back("meta nfproto ipv6 ip6 daddr @local_nets6 return");
        rules.push_back("meta nfproto ipv6 " + group + reject);
    }
    return rules;
}

}  // namespace

// Swaps only the rules of refuse_out in a loaded table; sets and other chains stay as they are.
// Flush and additions go to nft in one buffer and are committed together, so there is no moment
// with an empty chain, and an error leaves the old rules standing.
std::string setIpv6Refused(const TableSpec& spec, bool refused) {
    std::string commands = "flush chain inet " + spec.table + " refuse_out\n";
    for (const std::string& rule : refuseRules(spec, refused)) commands += "add rule inet " + spec.table + " refuse_out " + rule + "\n";
    return runNft(commands);
}

// Writes the whole ruleset as nft text. A group's packet gets s.mark in route_out; as that is a
// route hook, the changed mark makes the kernel route it again, and the policy rule sends it
// through the loopback table. It then comes in at prerouting, where divert hands it to the relay's
// port by tproxy. The mark here must therefore equal the one given to addPolicyRoute.
std::string tableText(const TableSpec& s) {
    // The match compares the socket's ancestor at this depth, so it must be the group's real one.
    const std::string group = "socket cgroupv2 level " + std::to_string(s.level) + " \"" + s.groupNftPath + "\"";
    // Both ports are needed. If either is 0, neither the early return for port 53 nor the lookups
    // chain is written, and the group's IPv4 lookups are marked and diverted like other traffic.
    const bool lookups = s.lookupTcpPort != 0 && s.lookupUdpPort != 0;
    std::ostringstream t;
    // Rule order in route_out matters. The bypassMark return comes first so that packets sent with
    // that mark are not diverted back, and the returns for exempt addresses come before the rule
    // that sets the mark. The three sets start empty and are filled later by setLineAddresses and
    // setLocalNetworks.
    t << "table inet " << s.table << " {\n"
      << "  set lines { type ipv4_addr . inet_service; }\n"
      << "  set local_nets { type ipv4_addr; flags interval; }\n"
      << "  set local_nets6 { type ipv6_addr; flags interval; }\n"
      << "  chain route_out {\n"
      << "    type route hook output priority mangle; policy accept;\n"
      << "    meta mark " << hex(s.bypassMark) << " return\n";
    // Name lookups are not diverted here: the lookups chain hands them to the relay's resolver.
    if (lookups) t << "    meta l4proto { tcp, udp } th dport 53 return\n";
    // Loopback, link-local, multicast, broadcast and the directly connected networks go direct.
    t << "    meta nfproto ipv4 ip daddr { 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } return\n"
      << "    meta nfproto ipv4 ip daddr @local_nets return\n"
      << "    meta nfproto ipv4 ip daddr . th dport @lines return\n"
      << "    meta nfproto ipv4 meta l4proto { tcp, udp } " << group << " meta mark set " << hex(s.mark) << "\n";
    // With no IPv6 port nothing marks IPv6 here, and refuse_out below is written in its refusing
    // form instead. The exemptions are the same ones refuseRules uses.
    if (s.tcp6Port != 0) {
        t << "    meta nfproto ipv6 ip6 daddr { ::1, fe80::/10, ff00::/8 } return\n"
          << "    meta nfproto ipv6 ip6 daddr @local_nets6 return\n"
          << "    meta nfproto ipv6 meta l4proto { tcp, udp } " << group << " meta mark set " << hex(s.mark) << "\n";
    }
    t << "  }\n";
    if (lookups) {
        // Every lookup of the group, to any address (a stub on 127.0.0.53, a resolver on the
        // local network), goes to the relay, which asks its own resolver through a line.
        t << "  chain lookups {\n"
          << "    type nat hook output priority -100; policy accept;\n"
          << "    meta mark " << hex(s.bypassMark) << " return\n"
          << "    meta nfproto ipv4 udp dport 53 " << group << " redirect to :" << s.lookupUdpPort << "\n"
          << "    meta nfproto ipv4 tcp dport 53 " << group << " redirect to :" << s.lookupTcpPort << "\n";
        if (s.lookupTcp6Port != 0) {
            t << "    meta nfproto ipv6 udp dport 53 " << group << " redirect to :" << s.lookupUdp6Port << "\n"
              << "    meta nfproto ipv6 tcp dport 53 " << group << " redirect to :" << s.lookupTcp6Port << "\n";
        }
        t << "  }\n"
          // The lookup listeners answer only what the lookups chain sent them, never a local
          // program (of any user) that talks to them straight.
          << "  chain lookups_in {\n"
          << "    type filter hook input priority filter; policy accept;\n"
          << "    meta nfproto ipv4 ip daddr 127.0.0.1 udp dport " << s.lookupUdpPort << " ct status & dnat == 0 drop\n"
          << "    meta nfproto ipv4 ip daddr 127.0.0.1 tcp dport " << s.lookupTcpPort << " ct status & dnat == 0 drop\n";
        if (s.lookupTcp6Port != 0) {
            t << "    meta nfproto ipv6 ip6 daddr ::1 udp dport " << s.lookupUdp6Port << " ct status & dnat == 0 drop\n"
              << "    meta nfproto ipv6 ip6 daddr ::1 tcp dport " << s.lookupTcp6Port << " ct status & dnat == 0 drop\n";
        }
        t << "  }\n";
    }
    t << "  chain refuse_out {\n"
      << "    type filter hook output priority filter; policy accept;\n";
    // The table starts out refusing IPv6 exactly when there is no IPv6 port to divert it to;
    // setIpv6Refused can change this afterwards without a reload.
    for (const std::string& rule : refuseRules(s, s.tcp6Port == 0)) t << "    " << rule << "\n";
    t << "  }\n"
      << "  chain divert {\n"
      << "    type filter hook prerouting priority mangle; policy accept;\n"
      << "    meta mark " << hex(s.mark) << " meta l4proto tcp tproxy ip to 127.0.0.1:" << s.tcpPort << "\n"
      << "    meta mark " << hex(s.mark) << " meta l4proto udp tproxy ip to 127.0.0.1:" << s.udpPort << "\n";
    // tproxy needs an address of the packet's own family, hence separate rules with ip6 and [::1].
    if (s.tcp6Port != 0) {
        t << "    meta mark " << hex(s.mark) << " meta nfproto ipv6 meta l4proto tcp tproxy ip6 to [::1]:" << s.tcp6Port << "\n"
          << "    meta mark " << hex(s.mark) << " meta nfproto ipv6 meta l4proto udp tproxy ip6 to [::1]:" << s.udp6Port << "\n";
    }
    t << "  }\n"
      << "}\n";
    if (s.keptGroups.empty()) return t.str();
    // Each rule naming our group once more for each group kept across a restart, right after it.
    std::istringstream lines(t.str());
    // Works on the finished text line by line, so new rules above are covered without extra code
    // as long as they name the group with the same string and at most once per line.
    std::string out, line;
    while (std::getline(lines, line)) {
        out += line + "\n";
        const auto at = line.find(group);
        // Lines that do not name the group, such as sets, chain headers and exemptions, are shared
        // by all groups and go out once.
        if (at == std::string::npos) continue;
        for (const auto& [path, level] : s.keptGroups) {
            std::string copy = line;
            // Only the group text changes; ports, marks and verdict stay. With two kept groups a
            // marking rule comes out three times, each with its own level and path.
            copy.replace(at, group.size(), "socket cgroupv2 level " + std::to_string(level) + " \"" + path + "\"");
            out += copy + "\n";
        }
    }
    return out;
}

// Runs the commands as one batch and returns an empty string on success, otherwise nft's message.
// Callers test empty() to learn the outcome.
std::string runNft(const std::string& commands) {
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx) return "nftables context could not be made";
    // Buffering keeps nft from printing to the process's own stdout and stderr, and makes the
    // error text readable below.
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    const int rc = nft_run_cmd_from_buffer(ctx, commands.c_str());
    // Copied into a string because the buffer belongs to the context, which is freed before the
    // return.
    std::string error = rc == 0 ? std::string() : std::string(nft_ctx_get_error_buffer(ctx));
    // A failure without a message must not look like success, which is an empty string.
    if (rc != 0 && error.empty()) error = "nftables refused the commands";
    while (!error.empty() && error.back() == '\n') error.pop_back();
    nft_ctx_free(ctx);
    return error;
}

// nft merges a table block into a table of the same name and appends its rules to chains already
// there, so a clean load needs the old table deleted first.
std::string loadTable(const TableSpec& spec) { return runNft(tableText(spec)); }

// A table that is not there counts as success, since nft reports an error when asked to delete a
// missing one.
std::string deleteTable(const std::string& table) {
    if (!tableExists(table)) return {};
    return runNft("delete table inet " + table + "\n");
}

// Reads the names from nft's own listing: the line "table inet foo" yields foo. A failed listing
// gives an empty result, the same as having no tables.
std::vector<std::string> inetTableNames() {
    std::vector<std::string> names;
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx) return names;
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    if (nft_run_cmd_from_buffer(ctx, "list tables inet\n") == 0) {
        std::istringstream lines(nft_ctx_get_output_buffer(ctx));
        std::string line;
        while (std::getline(lines, line)) {
            constexpr std::string_view prefix = "table inet ";
            // rfind with position 0 can match only at the start of the line, so this is a prefix
            // test.
            if (line.rfind(prefix, 0) == 0) names.push_back(line.substr(prefix.size()));
        }
    }
    nft_ctx_free(ctx);
    return names;
}

// Judged by whether the listing succeeds, so any failure of nft, not just a missing table, reads
// as false.
bool tableExists(const std::string& table) { return runNft("list table inet " + table + "\n").empty(); }

std::string setLineAddresses(const std::string& table, const std::vector<std::pair<std::uint32_t, std::uint16_t>>& lines) {
    std::string commands = "flush set inet " + table + " lines\n";
    // An empty list leaves just the flush, because nft does not accept an empty element list.
    if (!lines.empty()) {
        commands += "add element inet " + table + " lines { ";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) commands += ", ";
            commands += ipText(lines[i].first) + " . " + std::to_string(lines[i].second);
        }
        commands += " }\n";
    }
    return runNft(commands);
}

// Every route of one family the kernel holds, handed to `visit` (header, attributes and their
// length); false when the dump could not be read whole.
static bool dumpRoutes(unsigned char family, const std::function<void(const rtmsg&, const rtattr*, int)>& visit) {
    Netlink nl(NETLINK_ROUTE);
    if (nl.fd() < 0) return false;
    Message m;
    nlmsghdr* h = m.header();
    h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    h->nlmsg_type = RTM_GETROUTE;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    static_cast<rtmsg*>(NLMSG_DATA(h))->rtm_family = family;
    if (send(nl.fd(), m.buf, h->nlmsg_len, 0) < 0) return false;
    alignas(NLMSG_ALIGNTO) char buf[32768];
    for (;;) {
        // n is the count of unread bytes, and NLMSG_NEXT lowers it while stepping through the
        // datagram, so it must be a variable of its own.
        int n = static_cast<int>(recv(nl.fd(), buf, sizeof buf, 0));
        // A timeout or error before NLMSG_DONE means the list is incomplete. Callers get false and
        // discard what they gathered.
        if (n <= 0) return false;
        for (auto* r = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(r, n); r = NLMSG_NEXT(r, n)) {
            if (r->nlmsg_type == NLMSG_DONE) return true;
            if (r->nlmsg_type == NLMSG_ERROR) return false;
            // The length test also guarantees that the attribute length computed below is not
            // negative.
            if (r->nlmsg_type != RTM_NEWROUTE || r->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
            const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(r));
            if (rt->rtm_family != family) continue;
            const int len = static_cast<int>(r->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(rtmsg)));
            visit(*rt, reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(r)) + NLMSG_ALIGN(sizeof(rtmsg))),
                  len);
        }
    }
}

// nullopt means the routes could not be read, while an empty vector means there are no connected
// networks; callers can keep the two apart.
std::optional<std::vector<LocalNetwork>> connectedNetworks() {
    std::vector<LocalNetwork> networks;
    const bool read = dumpRoutes(AF_INET, [&](const rtmsg& rt, const rtattr* attrs, int len) {
        // Link scope marks destinations reached without a gateway. The lower bound of 8 drops the
        // default route and very wide networks, which would exempt most traffic from diversion.
        if (rt.rtm_type != RTN_UNICAST || rt.rtm_scope != RT_SCOPE_LINK || rt.rtm_dst_len < 8 || rt.rtm_dst_len > 32)
            return;
        // rtm_table has only 8 bits; the RTA_TABLE attribute, where present, overrides it with the
        // full number.
        std::uint32_t table = rt.rtm_table, dst = 0;
        bool hasDst = false;
        for (auto* a = attrs; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) std::memcpy(&table, RTA_DATA(a), 4);
            if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) >= 4) {
                std::memcpy(&dst, RTA_DATA(a), 4);
                hasDst = true;
            }
        }
        if (table != RT_TABLE_MAIN || !hasDst) return;
        const unsigned prefix = rt.rtm_dst_len;
        // For prefix 24 the shift leaves 0x000000ff, and its complement is 0xffffff00. Prefix 32
        // is handled apart because shifting a 32-bit value by 32 is undefined.
        const std::uint32_t maskBits = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
        networks.push_back({ntohl(dst) & maskBits, prefix});
    });
    if (!read) return std::nullopt;
    // An interval set takes no overlaps: a network inside another goes.
    std::sort(networks.begin(), networks.end());
    std::vector<LocalNetwork> merged;
    for (const LocalNetwork& n : networks) {
        if (!merged.empty()) {
            const LocalNetwork& last = merged.back();
            const std::uint64_t end = std::uint64_t(last.address) + (std::uint64_t(1) << (32 - last.prefix));
            if (n.address < end) continue;
        }
        merged.push_back(n);
    }
    return merged;
}

// Both sets are flushed and refilled in one batch, so no packet meets a half-filled set and an
// error keeps the former networks. The lists must be free of overlaps, as connectedNetworks and
// connectedNetworks6 deliver them.
std::string setLocalNetworks(const std::string& table, const std::vector<LocalNetwork>& networks,
                             const std::vector<LocalNetwork6>& networks6) {
    std::string commands = "flush set inet " + table + " local_nets\nflush set inet " + table + " local_nets6\n";
    if (!networks.empty()) {
        commands += "add element inet " + table + " local_nets { ";
        for (std::size_t i = 0; i < networks.size(); ++i) {
            if (i) commands += ", ";
            commands += ipText(networks[i].address) + "/" + std::to_string(networks[i].prefix);
        }
        commands += " }\n";
    }
    if (!networks6.empty()) {
        commands += "add element inet " + table + " local_nets6 { ";
        for (std::size_t i = 0; i < networks6.size(); ++i) {
            char buf[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, networks6[i].address.data(), buf, sizeof buf);
            commands += std::string(i ? ", " : "") + buf + "/" + std::to_string(networks6[i].prefix);
        }
        commands += " }\n";
    }
    return runNft(commands);
}

std::optional<std::vector<LocalNetwork6>> connectedNetworks6() {
    const unsigned loopback = if_nametoindex("lo");
    std::vector<LocalNetwork6> networks;
    const bool read = dumpRoutes(AF_INET6, [&](const rtmsg& rt, const rtattr* attrs, int len) {
        // IPv6 routes carry no link scope: a directly connected network is one without a gateway.
        if (rt.rtm_type != RTN_UNICAST || rt.rtm_dst_len < 16 || rt.rtm_dst_len > 128) return;
        std::uint32_t table = rt.rtm_table, oif = 0;
        bool gateway = false, hasDst = false;
        LocalNetwork6 net;
        net.prefix = rt.rtm_dst_len;
        for (auto* a = attrs; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) std::memcpy(&table, RTA_DATA(a), 4);
            if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) std::memcpy(&oif, RTA_DATA(a), 4);
            // A multipath route keeps its next hops nested inside the attribute; it is counted as
            // having a gateway without looking into them.
            if (a->rta_type == RTA_GATEWAY || a->rta_type == RTA_MULTIPATH) gateway = true;
            if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) >= 16) {
                std::memcpy(net.address.data(), RTA_DATA(a), 16);
                hasDst = true;
            }
        }
        // Routes on loopback are no local network, and a route without an output interface cannot
        // be tied to a link, so both are left out.
        if (table != RT_TABLE_MAIN || !hasDst || gateway || oif == 0 || oif == loopback) return;
        if (net.address[0] == 0xfe && (net.address[1] & 0xc0) == 0x80) return;  // link-local, exempt anyway
        // Clears every bit after the prefix. For a /64 it starts at bit 64, which is mask 0x80 of
        // byte 8, and runs to the last bit of byte 15.
        for (unsigned bit = net.prefix; bit < 128; ++bit) net.address[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
        networks.push_back(net);
    });
    if (!read) return std::nullopt;
    // True when n is at least as long as outer and agrees with it on outer's prefix bits. An equal
    // network counts as inside, so duplicates from several routes vanish too.
    auto inside = [](const LocalNetwork6& outer, const LocalNetwork6& n) {
        if (n.prefix < outer.prefix) return false;
        for (unsigned bit = 0; bit < outer.prefix; ++bit) {
            const unsigned mask = 0x80u >> (bit % 8);
            if ((outer.address[bit / 8] & mask) != (n.address[bit / 8] & mask)) return false;
        }
        return true;
    };
    std::sort(networks.begin(), networks.end());
    std::vector<LocalNetwork6> merged;
    for (const LocalNetwork6& net : networks) {
        // Comparing with the last kept network alone relies on the sort placing a network before
        // the ones it contains.
        if (merged.empty() || !inside(merged.back(), net)) merged.push_back(net);
    }
    return merged;
}

// Returns a descriptor the caller owns and must close, or -1. It is non-blocking, so a reader can
// drain the pending messages until recv has no more.
int openRouteMonitor() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Addresses and links are watched as well as routes, since a change in any of them can alter
    // what connectedNetworks and connectedNetworks6 report.
    local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static bool ruleExists(std::uint32_t mark, std::uint32_t routeTable, int family);

// Can be called again without piling up entries: the route is replaced and an existing rule is
// kept. The route goes in before the rule, so marked packets are not pointed at a table that is
// still empty. On an error the parts already added stay; deletePolicyRoute takes them out.
std::string addPolicyRoute(std::uint32_t mark, std::uint32_t routeTable, std::uint32_t priority, bool ipv6) {
    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !ipv6) break;
        const char* what = family == AF_INET ? "" : " (IPv6)";
        {
            Netlink nl(NETLINK_ROUTE);
            Message m = routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, routeTable, family);
            if (const int e = nl.ack(m.buf, m.header()->nlmsg_len))
                return std::string("local route") + what + ": " + std::strerror(e);
        }
        // Matches mark and table but not priority, so a rule already present under another
        // priority is kept and no second one is added.
        if (ruleExists(mark, routeTable, family)) continue;
        Netlink nl(NETLINK_ROUTE);
        Message m = ruleMessage(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, mark, routeTable, priority, family);
        if (const int e = nl.ack(m.buf, m.header()->nlmsg_len)) return std::string("policy rule") + what + ": " + std::strerror(e);
    }
    return {};
}

// Handles both families whatever addPolicyRoute was told, and ignores errors, so it also suits a
// partly built or absent setup.
void deletePolicyRoute(std::uint32_t mark, std::uint32_t routeTable, std::uint32_t priority) {
    for (const int family : {AF_INET, AF_INET6}) {
        // Each request removes one matching rule, so it is repeated until the kernel finds none,
        // with a cap of eight per family.
        for (int i = 0; i < 8; ++i) {  // duplicates from older runs go too
            Netlink nl(NETLINK_ROUTE);
            Message m = ruleMessage(RTM_DELRULE, 0, mark, routeTable, priority, family);
            if (nl.ack(m.buf, m.header()->nlmsg_len) != 0) break;
        }
        Netlink nl(NETLINK_ROUTE);
        Message m = routeMessage(RTM_DELROUTE, 0, routeTable, family);
        nl.ack(m.buf, m.header()->nlmsg_len);
    }
}

// A rule in either family is enough, so something left behind by a partial removal still shows up.
bool policyRuleExists(std::uint32_t mark, std::uint32_t routeTable) {
    return ruleExists(mark, routeTable, AF_INET) || ruleExists(mark, routeTable, AF_INET6);
}

static bool ruleExists(std::uint32_t mark, std::uint32_t routeTable, int family) {
    Netlink nl(NETLINK_ROUTE);
    if (nl.fd() < 0) return false;
    Message m;
    nlmsghdr* h = m.header();
    h->nlmsg_len = NLMSG_LENGTH(sizeof(fib_rule_hdr));
    h->nlmsg_type = RTM_GETRULE;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    static_cast<fib_rule_hdr*>(NLMSG_DATA(h))->family = static_cast<unsigned char>(family);
    if (send(nl.fd(), m.buf, h->nlmsg_len, 0) < 0) return false;
    bool found = false;
    alignas(NLMSG_ALIGNTO) char buf[32768];
    for (;;) {
        int n = static_cast<int>(recv(nl.fd(), buf, sizeof buf, 0));
        // A timeout or read error returns what has been seen so far, so false can also mean that
        // the dump failed.
        if (n <= 0) return found;
        for (auto* r = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(r, n); r = NLMSG_NEXT(r, n)) {
            if (r->nlmsg_type == NLMSG_DONE || r->nlmsg_type == NLMSG_ERROR) return found;
            if (r->nlmsg_type != RTM_NEWRULE) continue;
            // Reset for each rule: one without a mark attribute keeps 0 and cannot match a
            // non-zero mark from an earlier rule.
            std::uint32_t ruleMark = 0, table = 0;
            int len = static_cast<int>(r->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(fib_rule_hdr)));
            for (auto* a = reinterpret_cast<rtattr*>(static_cast<char*>(NLMSG_DATA(r)) + NLMSG_ALIGN(sizeof(fib_rule_hdr)));
                 RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type == FRA_FWMARK) std::memcpy(&ruleMark, RTA_DATA(a), 4);
                if (a->rta_type == FRA_TABLE) std::memcpy(&table, RTA_DATA(a), 4);
            }
            if (ruleMark == mark && table == routeTable) found = true;
        }
    }
}

namespace {

// The cgroup id of a socket by its 4-tuple (addresses as network-order bytes, 4 or 16 of them).
std::optional<std::uint64_t> socketGroupOf(int family, bool tcp, const void* localAddress, std::uint16_t localPort,
                                           const void* remoteAddress, std::uint16_t remotePort) {
    Netlink nl(NETLINK_SOCK_DIAG);
    if (nl.fd() < 0) return std::nullopt;
    struct {
        nlmsghdr h;
        inet_diag_req_v2 r;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up one exact socket and sends a single answer, so one
    // recv below suffices.
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.r.sdiag_family = static_cast<std::uint8_t>(family);
    req.r.sdiag_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    req.r.idiag_states = ~0u;
    // Tells the kernel not to compare the socket cookie, which the caller does not know.
    req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // TCP looks the socket up by (src = local side); UDP the other way round.
    const bool localFirst = tcp;
    const std::size_t size = family == AF_INET6 ? 16 : 4;
    // For UDP from local port 5000 to remote port 53, sport is 53 and dport is 5000; for TCP it is
    // the reverse. The addresses below must be swapped together with the ports.
    req.r.id.idiag_sport = htons(localFirst ? localPort : remotePort);
    req.r.id.idiag_dport = htons(localFirst ? remotePort : localPort);
    std::memcpy(req.r.id.idiag_src, localFirst ? localAddress : remoteAddress, size);
    std::memcpy(req.r.id.idiag_dst, localFirst ? remoteAddress : localAddress, size);
    if (send(nl.fd(), &req, sizeof req, 0) < 0) return std::nullopt;
    alignas(NLMSG_ALIGNTO) char buf[8192];
    const ssize_t n = recv(nl.fd(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    // If no such socket exists the kernel answers with NLMSG_ERROR, which the type test turns into
    // nullopt.
    if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (auto* a = reinterpret_cast<rtattr*>(static_cast<char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(inet_diag_msg)));
         RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        // An answer lacking this attribute falls through to nullopt, so callers cannot mistake it
        // for a group with id 0.
        if (a->rta_type == INET_DIAG_CGROUP_ID) {
            std::uint64_t id = 0;
            std::memcpy(&id, RTA_DATA(a), sizeof id);
            return id;
        }
    }
    return std::nullopt;
}

}  // namespace

// Addresses and ports come in host byte order. The addresses are swapped here and the ports in
// socketGroupOf.
std::optional<std::uint64_t> socketGroup(bool tcp, std::uint32_t localAddress, std::uint16_t localPort,
                                         std::uint32_t remoteAddress, std::uint16_t remotePort) {
    const std::uint32_t local = htonl(localAddress), remote = htonl(remoteAddress);
    return socketGroupOf(AF_INET, tcp, &local, localPort, &remote, remotePort);
}

// The address bytes are passed on as they are, already in network order; only the ports are in
// host order.
std::optional<std::uint64_t> socketGroup6(bool tcp, const Ipv6Address& localAddress, std::uint16_t localPort,
                                          const Ipv6Address& remoteAddress, std::uint16_t remotePort) {
    return socketGroupOf(AF_INET6, tcp, localAddress.data(), localPort, remoteAddress.data(), remotePort);
}

// The link text, of the form net:[number], identifies the network namespace, so two results can be
// compared for equality. An empty string means the link could not be read.
std::string currentNetns() {
    char buf[64] = {};
    // readlink does not add a terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/ns/net", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace norvela::proxyengine::plumbing
