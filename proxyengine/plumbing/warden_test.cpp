// The warden's side of the rights split: which requests it refuses by their fields alone,
// and a live warden (root only) that gets forged requests, refuses them and goes on serving.
#include "proxyengine/plumbing/warden.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace norvela::proxyengine::plumbing {
namespace {

// Fills only the request and flags; the struct's defaults leave the right magic, a count of 0 and
// zeroed entries. Numbers outside the enum, such as static_cast<Ask>(77), go through unchanged
// because Ask has a fixed underlying type.
WardenRequest ask(Ask a, std::uint32_t flags = 0) {
    WardenRequest r;
    r.ask = static_cast<std::uint32_t>(a);
    r.flags = flags;
    return r;
}
// Appends at entries[count] and returns the copy, so calls nest: two around ask(Ask::IsMoved) give
// a count of 2. Nothing here checks the bound, so count must be below kWardenEntries on entry.
WardenRequest withProcess(WardenRequest r, int pid, std::uint64_t ticks) {
    r.entries[r.count].pid = pid;
    r.entries[r.count].startTicks = ticks;
    ++r.count;
    return r;
}
// Opens an entry of its own, never adding to the previous one: around withProcess it leaves the
// process in entries[0] and puts the endpoint in entries[1], with pid and start time 0.
WardenRequest withEndpoint(WardenRequest r, std::uint32_t address, std::uint16_t port) {
    r.entries[r.count].address = address;
    r.entries[r.count].port = port;
    ++r.count;
    return r;
}

constexpr Ipv6Address kUla1{0xfd, 0, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // fd00:200:1::1
constexpr Ipv6Address kUla2{0xfd, 0, 2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};  // fd00:200:2::2
WardenRequest withEndpoint6(WardenRequest r, const Ipv6Address& address, std::uint16_t port) {
    // The address covers the 16 bytes of startTicks, pid and address (8 + 4 + 4), so one entry
    // cannot carry a process and an IPv6 address together.
    setEntryAddress6(r.entries[r.count], address);
    r.entries[r.count].port = port;
    ++r.count;
    return r;
}

// One row of the field test: accepted means requestRefusal must return an empty string, and what
// names the row when it fails.
struct FieldCase {
    const char* what;
    WardenRequest request;
    bool accepted;
};

std::vector<FieldCase> fieldCases() {
    constexpr std::uint32_t far = 0x0ac80202;  // 10.200.2.2
    // Accepted rows stand beside near misses, so a check that is too strict fails as surely as one
    // that is too loose. Flags 3 on Lines and Chosen mean start and apply in one request, while 4
    // is a bit outside both. An empty Chosen list is valid, an empty Move is not.
    std::vector<FieldCase> cases = {
        {"listeners", ask(Ask::Listeners), true},
        {"lookup listeners", ask(Ask::Lookups), true},
        {"lookup listeners with an entry", withEndpoint(ask(Ask::Lookups), far, 53), false},
        {"lookup listeners with flags", ask(Ask::Lookups, 1), false},
        {"IPv6 listeners", ask(Ask::Listeners6), true},
        {"IPv6 lookup listeners", ask(Ask::Lookups6), true},
        {"IPv6 lookup listeners with flags", ask(Ask::Lookups6, 1), false},
        {"IPv6 refused", ask(Ask::Ipv6, 1), true},
        {"IPv6 with flags 2", ask(Ask::Ipv6, 2), false},
        {"IPv6 flow", withEndpoint6(withEndpoint6(ask(Ask::Flow6, 1), kUla1, 5000), kUla2, 80), true},
        {"IPv6 flow with one end", withEndpoint6(ask(Ask::Flow6, 1), kUla1, 5000), false},
        {"IPv6 flow to port 0", withEndpoint6(withEndpoint6(ask(Ask::Flow6, 0), kUla1, 5000), kUla2, 0), false},
        {"IPv6 flow from ::", withEndpoint6(withEndpoint6(ask(Ask::Flow6, 0), Ipv6Address{}, 5000), kUla2, 80), false},
        {"IPv6 reply as a unicast address", withEndpoint6(ask(Ask::Reply6), kUla2, 3478), true},
        {"IPv6 reply as multicast", withEndpoint6(ask(Ask::Reply6), Ipv6Address{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3478), false},
        {"IPv6 reply as IPv4-mapped", withEndpoint6(ask(Ask::Reply6), Ipv6Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 200, 2, 2}, 3478), false},
        {"tear-down", ask(Ask::TearDown), true},
        {"unknown request", ask(static_cast<Ask>(77)), false},
        {"request 0", ask(static_cast<Ask>(0)), false},
        {"set-up with an entry", withEndpoint(ask(Ask::SetUp), far, 80), false},
        {"move of a process", withProcess(ask(Ask::Move), 4242, 99), true},
        {"move of nothing", ask(Ask::Move), false},
        {"move of pid 0", withProcess(ask(Ask::Move), 0, 99), false},
        {"move of a negative pid", withProcess(ask(Ask::Move), -1, 99), false},
        {"move without a start time", withProcess(ask(Ask::Move), 4242, 0), false},
        {"move entry with an address", withEndpoint(withProcess(ask(Ask::Move), 4242, 9), far, 1), false},
        {"is-moved of two", withProcess(withProcess(ask(Ask::IsMoved), 1, 1), 2, 2), false},
        {"flow TCP", withEndpoint(withEndpoint(ask(Ask::Flow, 1), 0x7f000001, 5000), far, 80), true},
        {"flow with flags 2", withEndpoint(withEndpoint(ask(Ask::Flow, 2), 0x7f000001, 5000), far, 80), false},
        {"flow with one end", withEndpoint(ask(Ask::Flow, 1), far, 80), false},
        {"flow to port 0", withEndpoint(withEndpoint(ask(Ask::Flow, 0), 0x7f000001, 5000), far, 0), false},
        {"routed programs, a whole list", withProcess(ask(Ask::Chosen, 3), 4242, 99), true},
        {"routed programs, none", ask(Ask::Chosen, 3), true},
        {"routed programs with flags 4", withProcess(ask(Ask::Chosen, 4), 4242, 99), false},
        {"routed program without a start time", withProcess(ask(Ask::Chosen, 3), 4242, 0), false},
        {"routed program with an address", withEndpoint(withProcess(ask(Ask::Chosen, 1), 4242, 9), far, 1), false},
        {"upstream UDP", ask(Ask::Upstream, 0), true},
        {"upstream flags 3", ask(Ask::Upstream, 3), false},
        {"reply as a unicast address", withEndpoint(ask(Ask::Reply), far, 3478), true},
        {"reply as 0.0.0.0", withEndpoint(ask(Ask::Reply), 0, 3478), false},
        {"reply as 0.1.2.3", withEndpoint(ask(Ask::Reply), 0x00010203, 3478), false},
        {"reply as multicast", withEndpoint(ask(Ask::Reply), 0xe0000001, 3478), false},
        {"reply as broadcast", withEndpoint(ask(Ask::Reply), 0xffffffff, 3478), false},
        {"reply from port 0", withEndpoint(ask(Ask::Reply), far, 0), false},
        {"reply with a pid", withProcess(ask(Ask::Reply), 5, 5), false},
        {"lines, start and apply", withEndpoint(ask(Ask::Lines, 3), far, 1080), true},
        {"lines with flags 4", withEndpoint(ask(Ask::Lines, 4), far, 1080), false},
    };
    // A count of 129 for an array of 128: it has to be refused before anything walks the entries
    // up to count, or that walk would leave the array.
    WardenRequest tooMany = ask(Ask::Lines, 3);
    tooMany.count = kWardenEntries + 1;
    cases.push_back({"more entries than fit", tooMany, false});
    // The count here is 1, so entries[5] is unused; data there must still cause a refusal,
    // although nothing that stops at count would read it.
    WardenRequest hidden = withEndpoint(ask(Ask::Reply), far, 3478);
    hidden.entries[5].pid = 1;  // past the entries in use
    cases.push_back({"data past the entries", hidden, false});
    WardenRequest padded = withEndpoint(ask(Ask::Reply), far, 3478);
    padded.entries[0].pad[1] = 7;
    cases.push_back({"padding set", padded, false});
    WardenRequest magic = ask(Ask::TearDown);
    magic.magic = 0;
    cases.push_back({"no magic", magic, false});
    return cases;
}

TEST(WardenRequests, EachFieldIsCheckedBeforeAnythingIsDone) {
    for (const auto& c : fieldCases()) {
        const std::string refusal = requestRefusal(c.request, sizeof c.request);
        // Compares the verdict, not the wording. EXPECT rather than ASSERT lets the remaining rows
        // run after a mismatch.
        EXPECT_EQ(refusal.empty(), c.accepted) << c.what << ": " << refusal;
    }
    // The same fields pass in the "tear-down" row, so here the received size alone decides: one
    // byte less or more must be refused.
    const auto ok = std::make_unique<WardenRequest>(ask(Ask::TearDown));
    EXPECT_FALSE(requestRefusal(*ok, sizeof *ok - 1).empty());
    EXPECT_FALSE(requestRefusal(*ok, sizeof *ok + 1).empty());
}

// Returns the text after "name:\t" in the process's status file, or "" when the file cannot be
// opened or has no such line. For Uid that text holds four ids separated by tabs, the real one
// first.
std::string statusOf(pid_t pid, const std::string& name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return {};
    char line[256];
    std::string value;
    while (std::fgets(line, sizeof line, f)) {
        // rfind with position 0 matches only at the start of the line, and the colon and tab make
        // the name match whole. The value then starts at name.size() + 2, which is 8 for CapEff.
        if (std::string(line).rfind(name + ":\t", 0) == 0) {
            value = std::string(line + name.size() + 2);
            while (!value.empty() && value.back() == '\n') value.pop_back();
        }
    }
    std::fclose(f);
    return value;
}

// A warden of its own (as the engine forks it), with its plumbing never set up.
class LiveWarden : public ::testing::Test {
protected:
    // Both children are forked from the test process and leave through _exit, so neither runs the
    // test body or the parent's exit handlers.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (another user's process, and CAP_NET_ADMIN for the warden)";
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        m_warden = fork();
        ASSERT_GE(m_warden, 0);
        if (m_warden == 0) {
            // If the warden kept a copy of the engine's end, it would never see that end close,
            // and the waitpid in TearDown would not return.
            close(pair[0]);
            EngineLog log("", false);
            if (!keepOnlyNetAdmin()) _exit(3);
            KernelPlumbing plumbing(instanceNamesFor(getuid(), "/nonexistent/warden-test"), -1, "x.state", log);
            serveWarden(pair[1], plumbing, log);
            _exit(0);
        }
        close(pair[1]);
        m_fd = pair[0];
        // The link and m_fd are two descriptors for one socket: m_fd is for packets of a wrong
        // size, which ask() cannot express. They share one queue of answers, so each raw send
        // needs its recv before the link is used again.
        m_link = std::make_unique<WardenLink>(dup(m_fd), m_log);
        // Another user's process, for a move the warden must refuse.
        m_other = fork();
        ASSERT_GE(m_other, 0);
        if (m_other == 0) {
            // The group goes first, since after setuid the process no longer has the right to
            // change it.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            pause();
            _exit(0);
        }
        // fork returns before the child has changed its ids, and until then it is still root's
        // process. Polls for up to 200 × 5 ms, one second.
        for (int i = 0; i < 200 && statusOf(m_other, "Uid").rfind("65534", 0) != 0; ++i) usleep(5000);
    }
    void TearDown() override {
        // Goes first because this child inherited both descriptors of the engine's end, and the
        // warden sees its link closed only when every copy is gone. The test for > 0 matters:
        // TearDown also runs after a skip, and kill(-1) would signal every process it may reach.
        if (m_other > 0) {
            kill(m_other, SIGKILL);
            waitpid(m_other, nullptr, 0);
        }
        m_link.reset();
        if (m_fd >= 0) close(m_fd);
        if (m_warden > 0) {
            int status = 0;
            waitpid(m_warden, &status, 0);
            // Ends on its own once its link is closed, and cleanly.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
    // -1 means the warden gave no answer; it cannot be mistaken for 0 (done) or an errno value,
    // which is positive.
    int statusAnswer(const WardenRequest& r) {
        const auto a = m_link->ask(r);
        return a ? a->status : -1;
    }
    std::uint64_t startTicks(pid_t pid) {
        char buffer[1024] = {};
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!f) return 0;
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        std::string stat(buffer, n);
        // The program name in parentheses may itself contain spaces or ')', so counting starts
        // after the last ')'. Adding 2 lands on field 3, and 19 spaces further on is field 22, the
        // start time in clock ticks.
        std::size_t at = stat.rfind(')') + 2;
        for (int field = 3; field < 22; ++field) at = stat.find(' ', at) + 1;
        return std::strtoull(stat.c_str() + at, nullptr, 10);
    }

    // Declared before m_link, which keeps a reference to it, so it is destroyed after the link.
    EngineLog m_log{"", false};
    pid_t m_warden = -1, m_other = -1;
    int m_fd = -1;
    std::unique_ptr<WardenLink> m_link;
};

TEST_F(LiveWarden, RefusesForgedRequestsAndGoesOnServing) {
    // Forged by their fields: refused with EINVAL, nothing done. The first answer also says
    // the warden is serving, so it has given up what it does not keep.
    EXPECT_EQ(statusAnswer(ask(static_cast<Ask>(77))), EINVAL);

    // Its rights as the kernel shows them: CAP_NET_ADMIN (and, being root's, CAP_DAC_OVERRIDE
    // for its group in root's tree), no way to gain more.
    EXPECT_EQ(statusOf(m_warden, "CapEff"), "0000000000001002");
    // 0x1002 is bit 12 (CAP_NET_ADMIN) plus bit 1 (CAP_DAC_OVERRIDE). The permitted set is checked
    // too, because a process can raise anything in it back into the effective set.
    EXPECT_EQ(statusOf(m_warden, "CapPrm"), "0000000000001002");
    EXPECT_EQ(statusOf(m_warden, "CapAmb"), "0000000000000000");
    EXPECT_EQ(statusOf(m_warden, "NoNewPrivs"), "1");

    EXPECT_EQ(statusAnswer(withEndpoint(ask(Ask::Reply), 0xffffffff, 53)), EINVAL);
    // Another user's process, and one of ours named with the wrong start time.
    EXPECT_EQ(statusAnswer(withProcess(ask(Ask::Move), m_other, startTicks(m_other))), EPERM);
    // EPERM, not EINVAL: the fields are well formed and the process itself is what fails. A pid
    // with another start time names a different process, as when a pid has been reused.
    EXPECT_EQ(statusAnswer(withProcess(ask(Ask::Move), getpid(), startTicks(getpid()) + 1)), EPERM);
    // A request cut short, and one too long: refused (the too-long one is cut by the kernel).
    const char shortOne[12] = {};
    ASSERT_EQ(send(m_fd, shortOne, sizeof shortOne, 0), 12);
    WardenAnswer answer;
    ASSERT_EQ(recv(m_fd, &answer, sizeof answer, 0), static_cast<ssize_t>(sizeof answer));
    EXPECT_EQ(answer.status, EINVAL);
    std::vector<char> longOne(sizeof(WardenRequest) + 64, 0);
    // The first bytes are a valid tear-down, which on its own would be accepted, so only the 64
    // extra bytes can cause the refusal.
    const WardenRequest teardown = ask(Ask::TearDown);
    std::memcpy(longOne.data(), &teardown, sizeof teardown);
    ASSERT_EQ(send(m_fd, longOne.data(), longOne.size(), 0), static_cast<ssize_t>(longOne.size()));
    ASSERT_EQ(recv(m_fd, &answer, sizeof answer, 0), static_cast<ssize_t>(sizeof answer));
    EXPECT_EQ(answer.status, EINVAL);

    // Still alive and correct: a socket for a line carries the bypass mark, a set-up before
    // the listeners is refused, and listeners come once.
    const int upstream = m_link->upstream(true);
    ASSERT_GE(upstream, 0);
    int mark = 0;
    socklen_t length = sizeof mark;
    ASSERT_EQ(getsockopt(upstream, SOL_SOCKET, SO_MARK, &mark, &length), 0);
    // Derived again from the path SetUp gave the warden; a different path here could give another
    // mark.
    EXPECT_EQ(static_cast<std::uint32_t>(mark), instanceNamesFor(0, "/nonexistent/warden-test").bypassMark);
    close(upstream);
    EXPECT_FALSE(m_link->setUp().empty());
    const auto [tcp, udp] = m_link->listeners();
    EXPECT_GE(tcp, 0);
    EXPECT_GE(udp, 0);
    int transparent = 0;
    length = sizeof transparent;
    EXPECT_EQ(getsockopt(udp, SOL_IP, 19 /* IP_TRANSPARENT */, &transparent, &length), 0);
    EXPECT_EQ(transparent, 1);
    close(tcp);
    close(udp);
    // The second request is refused even though the first pair has been closed here.
    EXPECT_EQ(m_link->listeners().first, -1);
    // Both moves above were refused, so this process must not count as moved.
    EXPECT_FALSE(m_link->isMoved({getpid(), startTicks(getpid())}));
    EXPECT_EQ(kill(m_warden, 0), 0);
}

}  // namespace
}  // namespace norvela::proxyengine::plumbing
