// A line's NAT type measured for real, in network namespaces this test makes itself:
//   client 10.200.7.1 -- line 10.200.7.2 and .3 (danted; .3 refuses UDP) 10.200.8.1 --
//   NAT 10.200.8.2 / 10.200.9.1 (nftables set to each behaviour) -- STUN 10.200.9.2 and
//   10.200.9.3 (the project's responder on ports 3478 and 3479).
// Needs root, network namespaces, nft and Debian's danted; skips with a message otherwise.
#include "nattype/line_nat.h"
#include "nattype/stun_responder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace norvela::nattype {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUser = "nvnatuser";
// The hash below is made from this password, so the two have to change together.
const std::string kPassword = "ns-secret";
// openssl passwd -6 -salt nstestsa ns-secret
const std::string kPasswordHash =
    "$6$nstestsa$ZIkEt4bXNP0m7kR0REl.OwvC6vGfiNtPMhjdC2ZO617HGXg9eys2P88prJKegCyBuqxwBz7XwZabiupc8DU8p1";
// Host byte order, as in StunAddress; tcpAnswers converts with htonl before it connects.
constexpr std::uint32_t kStun1 = 0x0ac80902, kStun2 = 0x0ac80903;  // 10.200.9.2, 10.200.9.3
constexpr StunAddress kLine{0x0ac80702, 1080};                      // 10.200.7.2
constexpr StunAddress kLineNoUdp{0x0ac80703, 1080};                 // 10.200.7.3

// True only when the shell ran and the command exited with 0. Commands are joined without quoting,
// so the names put into them must hold no spaces or shell characters; here they are fixed prefixes
// plus a process id.
bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// posix_spawn does not search PATH, so the first argument must be a full path. Returns -1 on
// failure, which stopProcess ignores. The caller owns the child and has to reap it.
pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    // The argument list must end with a null pointer.
    raw.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) == 0 ? pid : -1;
}

// Polls 200 times at 10 ms, giving the process about two seconds to end after SIGTERM before it is
// killed. Setting pid to -1 makes a second call do nothing.
void stopProcess(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) != pid; ++i) std::this_thread::sleep_for(10ms);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Proves only that something accepts connections on the port; no SOCKS handshake is made. It has
// to run inside a namespace that can reach the address.
bool tcpAnswers(std::uint32_t address, std::uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Runs f with this thread in the namespace, then back in the one it was in.
bool inNamespace(const std::string& name, const std::function<void()>& f) {
    // Opened before the switch, as it is the only way back. setns moves the calling thread alone,
    // hence thread-self: /proc/self would name the main thread's namespace.
    const int back = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // The ip tool keeps its named namespaces as files in this folder.
    const int ns = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = back >= 0 && ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    // f runs only after the switch has worked, and a false result means it did not run. Sockets
    // and threads made inside f keep the namespace after this thread has gone back.
    if (ok) f();
    if (ok) setns(back, CLONE_NEWNET);
    if (ns >= 0) close(ns);
    if (back >= 0) close(back);
    return ok;
}

// One set of namespaces, proxies and responder, shared by all tests of the suite. An empty
// skipReason after build() means it is ready; tearDown() copes with one that was only partly
// built.
struct Topology {
    std::string skipReason;
    // The process id keeps two runs on one machine from clashing over names. Must stay above the
    // names below, since members are initialised in order of declaration.
    std::string tag = std::to_string(getpid());
    std::string client = "nvnc" + tag, line = "nvnl" + tag, nat = "nvnn" + tag, stun = "nvns" + tag;
    // natOuter is the NAT's interface towards the STUN side, lineOuter the line's interface
    // towards the NAT. Linux allows 15 characters for an interface name, so the prefixes are kept
    // short.
    std::string natOuter = "nvo" + tag, lineOuter = "nvm" + tag;
    fs::path scratch;
    std::vector<pid_t> danted;
    StunResponder responder;

    // Each step that fails records a reason and returns, so a machine that lacks something skips
    // the tests instead of failing them.
    void build() {
        if (geteuid() != 0) return skip("needs root (network namespaces, nftables)");
        if (access("/usr/sbin/danted", X_OK) != 0) return skip("needs Debian's dante-server (/usr/sbin/danted)");
        if (!sh("command -v nft >/dev/null")) return skip("needs nft");
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/nattype-ns-XXXXXX";
        if (!mkdtemp(pattern)) return skip("no temporary folder");
        scratch = pattern;
        // Tried alone first, so a machine that forbids namespaces gets its own message rather than
        // the general one below.
        if (!sh("ip netns add " + client + " 2>/dev/null")) return skip("cannot make network namespaces here");
        const std::string t = tag;
        const bool ok =
            sh("ip netns add " + line) && sh("ip netns add " + nat) && sh("ip netns add " + stun) &&
            sh("ip link add nvc" + t + " netns " + client + " type veth peer name nvl" + t + " netns " + line) &&
            sh("ip link add " + lineOuter + " netns " + line + " type veth peer name nvi" + t + " netns " + nat) &&
            sh("ip link add " + natOuter + " netns " + nat + " type veth peer name nvs" + t + " netns " + stun) &&
            sh("ip -n " + client + " addr add 10.200.7.1/24 dev nvc" + t) &&
            sh("ip -n " + line + " addr add 10.200.7.2/24 dev nvl" + t) &&
            sh("ip -n " + line + " addr add 10.200.7.3/24 dev nvl" + t) &&
            sh("ip -n " + line + " addr add 10.200.8.1/24 dev " + lineOuter) &&
            sh("ip -n " + nat + " addr add 10.200.8.2/24 dev nvi" + t) &&
            sh("ip -n " + nat + " addr add 10.200.9.1/24 dev " + natOuter) &&
            sh("ip -n " + stun + " addr add 10.200.9.2/24 dev nvs" + t) &&
            sh("ip -n " + stun + " addr add 10.200.9.3/24 dev nvs" + t) &&
            sh("ip -n " + client + " link set lo up && ip -n " + client + " link set nvc" + t + " up") &&
            sh("ip -n " + line + " link set lo up && ip -n " + line + " link set nvl" + t + " up && ip -n " + line +
               " link set " + lineOuter + " up") &&
            sh("ip -n " + nat + " link set lo up && ip -n " + nat + " link set nvi" + t + " up && ip -n " + nat +
               " link set " + natOuter + " up") &&
            sh("ip -n " + stun + " link set lo up && ip -n " + stun + " link set nvs" + t + " up") &&
            sh("ip -n " + client + " route add default via 10.200.7.2") &&
            sh("ip -n " + line + " route add default via 10.200.8.2") &&
            sh("ip -n " + nat + " route add 10.200.7.0/24 via 10.200.8.1") &&
            sh("ip netns exec " + line + " sysctl -qw net.ipv4.ip_forward=1") &&
            sh("ip netns exec " + nat + " sysctl -qw net.ipv4.ip_forward=1");
        if (!ok) return skip("could not build the namespace topology");

        // The line's account lives only in private copies of the password files.
        {
            // The enclosing block closes both copies, and so writes them out, before startLine
            // lets danted read them.
            std::ifstream passwd("/etc/passwd"), shadow("/etc/shadow");
            std::ofstream p(scratch / "passwd"), s(scratch / "shadow");
            // The machine's own accounts are kept, as danted's configuration names root and
            // nobody. The user id is 64 followed by the last digits of the process id: 12345 gives
            // 64345.
            p << passwd.rdbuf() << kUser << ":x:64" << (getpid() % 1000) << ":65534::/nonexistent:/usr/sbin/nologin\n";
            s << shadow.rdbuf() << kUser << ":" << kPasswordHash << ":19000:0:99999:7:::\n";
        }
        startLine("10.200.7.2", true);
        startLine("10.200.7.3", false);
        std::string error;
        // The callback drops what start() returns, so a failure shows in error; the result of
        // inNamespace says only that the namespace was entered.
        if (!inNamespace(stun, [&] { responder.start(kStun1, kStun2, 3478, 3479, &error); }) || !error.empty())
            return skip("the STUN responder did not start: " + error);
        bool up = false;
        inNamespace(client, [&] {
            // spawn returns before danted listens, so both proxies are tried up to 300 times with
            // 20 ms between, about six seconds of waiting.
            for (int i = 0; i < 300 && !up; ++i) {
                up = tcpAnswers(kLine.address, 1080) && tcpAnswers(kLineNoUdp.address, 1080);
                if (!up) std::this_thread::sleep_for(20ms);
            }
        });
        if (!up) return skip("danted did not start (see " + (scratch / "danted-10.200.7.2.log").string() + ")");
    }

    void startLine(const std::string& internal, bool udp) {
        const fs::path conf = scratch / ("danted-" + internal + ".conf");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // danted starts. danted takes the first rule that matches, which is why the block for
        // udpassociate has to stand before the general pass.
        std::ofstream(conf) << "logoutput: " << (scratch / ("danted-" + internal + ".log")).string() << "\n"
                            << "internal: " << internal << " port = 1080\n"
                            << "external: 10.200.8.1\n"
                            << "socksmethod: username\nclientmethod: none\n"
                            << "user.privileged: root\nuser.unprivileged: nobody\n"
                            // Replies from any address reach the client: the NAT decides.
                            << "udp.connectdst: no\n"
                            << "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                            << (udp ? "" : "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 command: udpassociate }\n")
                            << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n";
        // The bind mounts put the private copies over the password files for this process only.
        // exec replaces the shell, so no shell stays between the test and danted.
        const std::string mounts = "mount --bind " + (scratch / "passwd").string() + " /etc/passwd && mount --bind " +
                                   (scratch / "shadow").string() + " /etc/shadow && exec /usr/sbin/danted -f " +
                                   conf.string() + " -p " + (scratch / ("danted-" + internal + ".pid")).string();
        // unshare -m with private propagation keeps the mounts away from the rest of the machine.
        // nsenter, unshare and the shell each replace themselves with the next program, so the
        // stored pid becomes danted's own and stopProcess signals the right process.
        danted.push_back(spawn({"/usr/bin/nsenter", "--net=/run/netns/" + line, "/usr/bin/unshare", "-m", "--propagation",
                                "private", "/bin/sh", "-c", mounts}));
    }

    // Loads an nftables ruleset into a namespace, replacing the test's table there.
    bool rules(const std::string& ns, const std::string& ruleset) {
        const fs::path file = scratch / ("rules-" + ns + ".nft");
        // Declaring the table first means the delete cannot fail when there is none yet. nft
        // applies a file as a whole, so a ruleset with an error leaves the old one in place. An
        // empty ruleset just removes the table.
        std::ofstream(file) << "table ip nvnat\ndelete table ip nvnat\n" << ruleset;
        return sh("ip netns exec " + ns + " nft -f " + file.string());
    }

    // Only records the reason; SetUp turns it into a skip for each test.
    void skip(const std::string& why) { skipReason = why; }

    // Processes and sockets go first, because a namespace whose name is deleted lives on while
    // something still uses it.
    void tearDown() {
        responder.stop();
        for (auto& pid : danted) stopProcess(pid);
        // Errors are ignored, as a build that stopped early may have made only some of these.
        for (const auto& ns : {client, line, nat, stun}) sh("ip netns del " + ns + " 2>/dev/null");
        std::error_code ec;
        if (!scratch.empty()) fs::remove_all(scratch, ec);
    }
};

Topology* g_topology = nullptr;

// The NAT namespace's behaviours. Connection tracking alone filters by address and port;
// the open and address-only kinds forward new flows to the line's outer address through a
// dynamic set (of mapped ports, or of peers and ports) that outgoing datagrams fill.
std::string natRules(const std::string& kind, const std::string& outer) {
    // Plain masquerade keeps the source port when it is free, so one socket shows the same port to
    // every server: endpoint-independent mapping. With fully-random each new flow gets a random
    // port, so the mapping changes with address and port.
    const std::string masquerade = "  chain post { type nat hook postrouting priority srcnat; oifname \"" + outer +
                                   "\" masquerade" + (kind == "strict" ? " fully-random" : "") + "; }\n";
    // The kinds conntrack and strict leave these empty: only answers from an endpoint already sent
    // to come back in.
    std::string sets, forward, pre;
    if (kind == "open") {
        sets = "  set mapped { type inet_service; flags dynamic,timeout; timeout 1m; }\n";
        // The forward hook sees the port before masquerade. It equals the mapped port only because
        // plain masquerade keeps it, so fully-random would not work with these sets.
        forward = "oifname \"" + outer + "\" meta l4proto udp update @mapped { udp sport }";
        // dnat names no port, so the datagram keeps its destination port, which is the line's own.
        pre = "iifname \"" + outer + "\" udp dport @mapped dnat to 10.200.8.1";
    } else if (kind == "address") {
        sets = "  set peers { type ipv4_addr . inet_service; flags dynamic,timeout; timeout 1m; }\n";
        forward = "oifname \"" + outer + "\" meta l4proto udp update @peers { ip daddr . udp sport }";
        pre = "iifname \"" + outer + "\" ip saddr . udp dport @peers dnat to 10.200.8.1";
    }
    std::string out = "table ip nvnat {\n" + sets + masquerade;
    if (!forward.empty()) {
        out += "  chain nvforward { type filter hook forward priority filter; " + forward + "; }\n";
        out += "  chain nvprerouting { type nat hook prerouting priority dstnat; " + pre + "; }\n";
    }
    return out + "}\n";
}

class NatInNamespaces : public ::testing::Test {
protected:
    // Built once for the suite, since starting the namespaces and proxies is slow. build() reports
    // trouble through skipReason only.
    static void SetUpTestSuite() {
        g_topology = new Topology;
        g_topology->build();
    }
    static void TearDownTestSuite() {
        g_topology->tearDown();
        delete g_topology;
        g_topology = nullptr;
    }
    // A skip in SetUp keeps the test body from running, so the tests can rely on a finished
    // topology.
    void SetUp() override {
        if (!g_topology->skipReason.empty()) GTEST_SKIP() << g_topology->skipReason;
    }

    // Runs in the client's namespace, the place from which the line's inner addresses are reached.
    // If the namespace cannot be entered, the check fails and the report keeps its defaults.
    NatReport measure(StunAddress line, StunAddress server, LineNatOptions options = quick()) {
        NatReport r;
        EXPECT_TRUE(inNamespace(g_topology->client, [&] { r = measureLine(line, kUser, kPassword, server, options); }));
        return r;
    }

    // Short limits for a network without real delay. They also bound the tests that meet silence,
    // where every transaction runs its full 700 ms.
    static LineNatOptions quick() {
        LineNatOptions o;
        o.timing = {100, 700, 6000};
        o.handshakeMs = 2000;
        return o;
    }
};

// natRules has no branch for the name conntrack, so it gets the plain masquerade alone.
TEST_F(NatInNamespaces, EachFarSideGivesItsType) {
    struct Case {
        const char* kind;
        NatType type;
        Behaviour mapping;
        Behaviour filtering;
    } cases[] = {
        {"conntrack", NatType::Moderate, Behaviour::EndpointIndependent, Behaviour::AddressPortDependent},
        {"strict", NatType::Strict, Behaviour::AddressPortDependent, Behaviour::AddressPortDependent},
        {"open", NatType::Open, Behaviour::EndpointIndependent, Behaviour::EndpointIndependent},
        {"address", NatType::Moderate, Behaviour::EndpointIndependent, Behaviour::AddressDependent},
    };
    for (const auto& c : cases) {
        // Replaces the rules of the case before, so the order of the cases does not matter.
        ASSERT_TRUE(g_topology->rules(g_topology->nat, natRules(c.kind, g_topology->natOuter))) << c.kind;
        const NatReport r = measure(kLine, {kStun1, 3478});
        EXPECT_EQ(r.type, c.type) << c.kind << ": " << r.why;
        EXPECT_EQ(r.mapping, c.mapping) << c.kind << ": " << r.why;
        EXPECT_EQ(r.filtering, c.filtering) << c.kind << ": " << r.why;
        // The mapped address is the NAT's outer one, never the line's or the client's.
        ASSERT_TRUE(r.mapped) << c.kind;
        EXPECT_EQ(r.mapped->address, 0x0ac80901u) << c.kind;
    }
}

// The NAT is set again at the start, so rules left by an earlier test play no part. This proxy
// answers on TCP but its configuration blocks udpassociate.
TEST_F(NatInNamespaces, LineThatRefusesUdp) {
    ASSERT_TRUE(g_topology->rules(g_topology->nat, natRules("conntrack", g_topology->natOuter)));
    const NatReport r = measure(kLineNoUdp, {kStun1, 3478});
    EXPECT_EQ(r.type, NatType::NoUdp) << r.why;
}

TEST_F(NatInNamespaces, LineThatDropsUdp) {
    ASSERT_TRUE(g_topology->rules(g_topology->nat, natRules("conntrack", g_topology->natOuter)));
    // The line's own UDP goes nowhere; what it forwards (the direct look) still passes.
    ASSERT_TRUE(g_topology->rules(g_topology->line, "table ip nvnat {\n  chain out { type filter hook output priority filter; oifname \"" +
                                                        g_topology->lineOuter + "\" meta l4proto udp drop; }\n}\n"));
    const NatReport r = measure(kLine, {kStun1, 3478});
    // The drop rule is removed before the type is checked, so the later tests get a working line
    // even when this one fails.
    EXPECT_TRUE(g_topology->rules(g_topology->line, ""));
    EXPECT_EQ(r.type, NatType::NoUdp) << r.why;
}

// Here the direct request stays silent as well, so the server is to blame and the type is Unknown;
// when only the line is silent, as in the test above, it is NoUdp. The limit comes to 2000 + 2 *
// 700 + 500 = 3900 ms.
TEST_F(NatInNamespaces, SilentServerIsUnknownWithinTheLimit) {
    ASSERT_TRUE(g_topology->rules(g_topology->nat, natRules("conntrack", g_topology->natOuter)));
    LineNatOptions options = quick();
    const auto start = std::chrono::steady_clock::now();
    const NatReport r = measure(kLine, {kStun1, 3000}, options);  // nothing listens there
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.type, NatType::Unknown) << r.why;
    // The handshake, one silent transaction through the line and one direct.
    EXPECT_LT(ms, options.handshakeMs + 2 * options.timing.transactionMs + 500);
}

// A refused login says nothing about UDP, so it must not be reported as NoUdp. The request count
// stays 0 because the login comes before the first STUN datagram.
TEST_F(NatInNamespaces, WrongAccountIsUnknownNotNoUdp) {
    NatReport r;
    inNamespace(g_topology->client, [&] { r = measureLine(kLine, kUser, "wrong", StunAddress{kStun1, 3478}, quick()); });
    EXPECT_EQ(r.type, NatType::Unknown) << r.why;
    EXPECT_EQ(r.requests, 0);
}

}  // namespace
}  // namespace norvela::nattype
