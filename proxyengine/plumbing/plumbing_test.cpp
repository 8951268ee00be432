// The plumbing's pieces that need no rights: the undo record on disk, the names of an
// installation, the table it loads and the filter on the process-events socket.
#include "proxyengine/plumbing/kernel_plumbing.h"
#include "proxyengine/plumbing/netfilter.h"
#include "proxyengine/plumbing/process_mover.h"
#include "proxyengine/plumbing/undo_record.h"

#include <gtest/gtest.h>

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <unistd.h>

namespace norvela::proxyengine::plumbing {
namespace {

namespace fs = std::filesystem;

TEST(UndoRecord, RoundTripAndDamage) {
    char pattern[] = "/tmp/kestrune-undo-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const std::string path = (dir / "kestrune-0-x.state").string();
    const int fd = open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string name = "kestrune-0-x.state";
    std::string why;
    EXPECT_FALSE(readUndoRecord(fd, name, &why));
    EXPECT_EQ(why, "missing");

    UndoRecord r;
    r.groupDir = "/sys/fs/cgroup/unified/kestrune-1";
    r.table = "kestrune_1";
    r.mark = 0x4b520001;
    r.routeTable = 0x4b5201;
    r.priority = 9001;
    r.netns = "net:[4026531840]";
    r.moved[42] = {123456789012ull, "/user.slice/a b", "p42-1"};
    r.kept = {"/sys/fs/cgroup/unified/old.scope/kestrune-1"};
    ASSERT_TRUE(writeUndoRecord(fd, name, r));
    const auto back = readUndoRecord(fd, name);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->groupDir, r.groupDir);
    EXPECT_EQ(back->mark, r.mark);
    EXPECT_EQ(back->routeTable, r.routeTable);
    ASSERT_EQ(back->moved.count(42), 1u);
    EXPECT_EQ(back->moved.at(42).startTicks, 123456789012ull);
    EXPECT_EQ(back->moved.at(42).fromGroup, "/user.slice/a b");
    EXPECT_EQ(back->kept, r.kept);
    // No temporary file stays beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // Damaged or of the wrong shape: no record at all, never a half-read one.
    for (const char* text : {"{\"group\": ", "[]", "{\"mark\": \"x\"}", "{\"mark\": -1}", "{\"mark\": 4294967296}",
                             "{\"moved\": {\"0\": {}}}", "{\"moved\": {\"12x\": {}}}", "{\"moved\": {\"12\": {\"from\": 5}}}",
                             "{\"moved\": []}", "{\"table\": {}}", "{\"kept\": \"/a\"}", "{\"kept\": [5]}"}) {
        std::ofstream(path, std::ios::trunc) << text;
        EXPECT_FALSE(readUndoRecord(fd, name, &why)) << text;
        EXPECT_EQ(why, "damaged") << text;
    }
    fs::remove(path);
    fs::create_symlink(dir / "elsewhere", path);
    ASSERT_TRUE(writeUndoRecord(fd, "elsewhere", r));
    EXPECT_FALSE(readUndoRecord(fd, name, &why));  // a link is never followed
    close(fd);
    fs::remove_all(dir);
}

TEST(UndoRecord, OnlyCanonicalGroupPaths) {
    for (const char* good : {"/", "/a", "/user.slice/user-1000.slice/app.slice/a b.scope"}) EXPECT_TRUE(canonicalGroupPath(good)) << good;
    for (const char* bad : {"", "a", "//", "/a/", "/a//b", "/a/../b", "/..", "/./a", "/a/.", "/a\nb"})
        EXPECT_FALSE(canonicalGroupPath(bad)) << bad;
}

TEST(InstanceNames, StablePerUserAndFolderAndApartBetweenThem) {
    const auto a = instanceNamesFor(1000, "/opt/norvela/func");
    EXPECT_EQ(a.group, instanceNamesFor(1000, "/opt/norvela/func").group);
    EXPECT_EQ(a.group.rfind("kestrune-1000-", 0), 0u) << a.group;
    EXPECT_EQ(a.table.rfind("kestrune_1000_", 0), 0u) << a.table;
    EXPECT_EQ(a.table.find('-'), std::string::npos);
    for (const auto& b : {instanceNamesFor(1000, "/tmp/other/func"), instanceNamesFor(1001, "/opt/norvela/func")}) {
        EXPECT_NE(a.group, b.group);
        EXPECT_NE(a.table, b.table);
        EXPECT_NE(a.mark, b.mark);
        EXPECT_NE(a.routeTable, b.routeTable);
    }
    EXPECT_NE(a.mark, a.bypassMark);
    EXPECT_GT(a.routeTable, 255u);  // never main, local or default
}

TEST(TableText, DivertsOnlyTheGroupAndSparesLoopbackLinesAndOwnSockets) {
    const std::string t = tableText({"kestrune_x", "unified/user.slice/k.scope/kestrune-x", 0x4b520001, 0x4b530001, 4000, 4001, 3});
    EXPECT_NE(t.find("table inet kestrune_x"), std::string::npos);
    // The group at its real depth (the "unified/" of a hybrid host is no level).
    EXPECT_NE(t.find("socket cgroupv2 level 3 \"unified/user.slice/k.scope/kestrune-x\""), std::string::npos);
    EXPECT_NE(t.find("meta mark 0x4b530001 return"), std::string::npos);
    EXPECT_NE(t.find("127.0.0.0/8"), std::string::npos);
    EXPECT_NE(t.find("@lines return"), std::string::npos);
    EXPECT_NE(t.find("tproxy ip to 127.0.0.1:4000"), std::string::npos);
    EXPECT_NE(t.find("tproxy ip to 127.0.0.1:4001"), std::string::npos);
    EXPECT_NE(t.find("meta nfproto ipv6"), std::string::npos);
    // The mark rule comes after every exception.
    EXPECT_LT(t.find("@lines return"), t.find("meta mark set"));
    EXPECT_LT(t.find("@local_nets return"), t.find("meta mark set"));
    EXPECT_NE(t.find("169.254.0.0/16"), std::string::npos);
    // Without lookup listeners, no lookups chain.
    EXPECT_EQ(t.find("redirect"), std::string::npos);
}

TEST(TableText, Ipv6GoesToTheRelayOnlyWithIpv6Listeners) {
    const TableSpec without{"kestrune_x", "kestrune-x", 0x4b520001, 0x4b530001, 4000, 4001, 1};
    const std::string refused = tableText(without);
    // Without IPv6 listeners the group's IPv6 is refused, but for loopback, link-local,
    // multicast and the local networks.
    EXPECT_NE(refused.find("meta nfproto ipv6 socket cgroupv2 level 1 \"kestrune-x\" reject"), std::string::npos);
    EXPECT_LT(refused.find("ip6 daddr @local_nets6 return"), refused.find("meta nfproto ipv6 socket cgroupv2"));
    EXPECT_EQ(refused.find("tproxy ip6"), std::string::npos);

    TableSpec with = without;
    with.tcp6Port = 4004;
    with.udp6Port = 4005;
    const std::string carried = tableText(with);
    EXPECT_EQ(carried.find(" reject"), std::string::npos);
    EXPECT_NE(carried.find("tproxy ip6 to [::1]:4004"), std::string::npos);
    EXPECT_NE(carried.find("tproxy ip6 to [::1]:4005"), std::string::npos);
    const auto mark6 = carried.find("meta nfproto ipv6 meta l4proto { tcp, udp } socket cgroupv2");
    ASSERT_NE(mark6, std::string::npos);
    EXPECT_LT(carried.find("ip6 daddr { ::1, fe80::/10, ff00::/8 } return"), mark6);
    EXPECT_LT(carried.find("ip6 daddr @local_nets6 return"), mark6);
    // Lookups over IPv6 are refused: the lookup listeners speak IPv4.
    with.lookupTcpPort = 4002;
    with.lookupUdpPort = 4003;
    EXPECT_NE(tableText(with).find("meta nfproto ipv6 meta l4proto { tcp, udp } th dport 53 socket cgroupv2 level 1 \"kestrune-x\" reject"),
              std::string::npos);
    // ... unless there are lookup listeners on ::1 to take them.
    with.lookupTcp6Port = 4006;
    with.lookupUdp6Port = 4007;
    const std::string lookups6 = tableText(with);
    EXPECT_EQ(lookups6.find(" reject"), std::string::npos);
    EXPECT_NE(lookups6.find("meta nfproto ipv6 udp dport 53 socket cgroupv2 level 1 \"kestrune-x\" redirect to :4007"), std::string::npos);
    EXPECT_NE(lookups6.find("meta nfproto ipv6 tcp dport 53 socket cgroupv2 level 1 \"kestrune-x\" redirect to :4006"), std::string::npos);
    EXPECT_NE(lookups6.find("ip6 daddr ::1 udp dport 4007 ct status & dnat == 0 drop"), std::string::npos);
}

TEST(TableText, HandsEveryLookupOfTheGroupToTheLookupListeners) {
    const std::string t =
        tableText({"kestrune_x", "kestrune-x", 0x4b520001, 0x4b530001, 4000, 4001, 1, 4002, 4003});
    // Lookups leave the route chain before the loopback exception, so a stub on 127.0.0.53 is no way out.
    EXPECT_LT(t.find("th dport 53 return"), t.find("127.0.0.0/8"));
    EXPECT_NE(t.find("udp dport 53 socket cgroupv2 level 1 \"kestrune-x\" redirect to :4003"), std::string::npos);
    EXPECT_NE(t.find("tcp dport 53 socket cgroupv2 level 1 \"kestrune-x\" redirect to :4002"), std::string::npos);
    // The engine's own upstream sockets are never redirected; the listeners take only redirected lookups.
    EXPECT_LT(t.find("meta mark 0x4b530001 return", t.find("chain lookups")), t.find("redirect"));
    EXPECT_NE(t.find("ip daddr 127.0.0.1 udp dport 4003 ct status & dnat == 0 drop"), std::string::npos);
    EXPECT_NE(t.find("ip daddr 127.0.0.1 tcp dport 4002 ct status & dnat == 0 drop"), std::string::npos);
}

TEST(TableText, GroupsKeptAcrossARestartAreMatchedByEveryRuleThatMatchesOurs) {
    TableSpec spec{"kestrune_x", "unified/app.slice/new.scope/kestrune-x", 0x4b520001, 0x4b530001, 4000, 4001, 3};
    const std::string alone = tableText(spec);
    spec.keptGroups = {{"unified/app.slice/old.scope/kestrune-x", 3}, {"unified/old2/kestrune-x", 2}};
    const std::string t = tableText(spec);
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const std::string ours = "socket cgroupv2 level 3 \"unified/app.slice/new.scope/kestrune-x\"";
    const std::string old1 = "socket cgroupv2 level 3 \"unified/app.slice/old.scope/kestrune-x\"";
    const std::string old2 = "socket cgroupv2 level 2 \"unified/old2/kestrune-x\"";
    EXPECT_EQ(count(t, ours), count(alone, ours));
    EXPECT_GE(count(alone, ours), 2u);  // the mark and the IPv6 refusal
    EXPECT_EQ(count(t, old1), count(alone, ours));
    EXPECT_EQ(count(t, old2), count(alone, ours));
    // Each copy is the same rule: after every exception, marking the same way.
    EXPECT_LT(t.find("@lines return"), t.find(old1));
    EXPECT_EQ(count(t, "meta mark set 0x4b520001"), 3u);
    EXPECT_EQ(count(t, "\n"), count(alone, "\n") + 2 * count(alone, ours));
}

// A process event as the connector sends it: netlink header, connector header, event.
std::vector<char> connectorMessage(std::uint32_t idx, std::uint32_t val, int what, int pid, int tgid = 0) {
    std::vector<char> out(NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_event)), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(out.data());
    header->nlmsg_len = static_cast<std::uint32_t>(out.size());
    header->nlmsg_type = NLMSG_DONE;
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = idx;
    message->id.val = val;
    message->len = sizeof(proc_event);
    proc_event event{};
    event.what = static_cast<decltype(event.what)>(what);
    // exec and comm events begin alike: pid, then tgid.
    event.event_data.exec.process_pid = pid;
    event.event_data.exec.process_tgid = tgid ? tgid : pid;
    std::memcpy(message->data, &event, sizeof event);
    return out;
}

// The filter the kernel runs on the connector's socket, run here on a local datagram pair
// (the same socket filter, over the same bytes).
TEST(ProcessEventFilter, OnlyExecsAndMainThreadRenamesOfTheProcessConnectorPass) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    const auto filter = programEventFilter();
    const sock_fprog program{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
    ASSERT_EQ(setsockopt(pair[1], SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);
    const struct {
        std::vector<char> message;
        bool passes;
    } cases[] = {
        {connectorMessage(CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_EXEC, 101), true},
        {connectorMessage(CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_FORK, 102), false},
        {connectorMessage(CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_EXIT, 103), false},
        {connectorMessage(CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_COMM, 104), true},  // a process renames itself
        {connectorMessage(CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_COMM, 109, 104), false},  // one of its threads
        {connectorMessage(CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_UID, 110), false},
        {connectorMessage(CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_NONE, 105), false},  // the listen ack
        {connectorMessage(CN_IDX_PROC + 1, CN_VAL_PROC, proc_event::PROC_EVENT_EXEC, 106), false},
        {connectorMessage(CN_IDX_PROC, CN_VAL_PROC + 1, proc_event::PROC_EVENT_EXEC, 107), false},
        {std::vector<char>(8, 0), false},  // too short to hold an event
        {connectorMessage(CN_IDX_PROC, CN_VAL_PROC, proc_event::PROC_EVENT_EXEC, 108), true},
    };
    for (const auto& c : cases) ASSERT_EQ(send(pair[0], c.message.data(), c.message.size(), 0), static_cast<ssize_t>(c.message.size()));
    std::vector<int> passed;
    char buffer[512];
    for (;;) {
        const ssize_t n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        ASSERT_GE(static_cast<std::size_t>(n), NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_event)));
        proc_event event{};
        std::memcpy(&event, static_cast<const cn_msg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(buffer)))->data, sizeof event);
        passed.push_back(event.event_data.exec.process_pid);
    }
    EXPECT_EQ(passed, (std::vector<int>{101, 104, 108}));
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
}  // namespace norvela::proxyengine::plumbing
