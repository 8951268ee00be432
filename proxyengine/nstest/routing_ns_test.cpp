// The engine routing real traffic, in network namespaces this test makes itself:
//   client (the engine and the programs) 10.200.1.1 -- line 10.200.1.2/.3 (danted, username
//   authentication) 10.200.2.1/.3 -- far side 10.200.2.2 (echo servers that answer with the
//   source address they saw).
// A routed program's flows arrive from the line's far address, an unrouted one's from
// 10.200.1.1. Needs root and network namespaces; skips with a message otherwise.
#include "proxyengine/plumbing/cgroup.h"
#include "proxyengine/plumbing/kernel_plumbing.h"
#include "proxyengine/plumbing/netfilter.h"
#include "proxyengine/udp_endpoint.h"
#include "proxyengine/test_json.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace norvela::proxyengine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::command;
using test::parse;

const std::string kFar = "10.200.2.2";
const std::string kStub = "127.0.0.53";          // a stub resolver on the client side
const std::string kLanResolver = "10.200.1.2";  // a resolver on the client's own network
const std::string kClient6 = "fd00:200:1::1";
const std::string kLineFar6 = "fd00:200:2::1";  // the far address of the line 10.200.1.2
const std::string kFar6 = "fd00:200:2::2";
const std::string kLanResolver6 = "fd00:200:1::2";  // a resolver on the client's own IPv6 network
const std::string kTcpPort = "7000";
const std::string kUdpPort = "7001";
const std::string kPassword = "ns-secret";
// openssl passwd -6 -salt nstestsa ns-secret
const std::string kPasswordHash =
    "$6$nstestsa$ZIkEt4bXNP0m7kR0REl.OwvC6vGfiNtPMhjdC2ZO617HGXg9eys2P88prJKegCyBuqxwBz7XwZabiupc8DU8p1";

pid_t spawn(const std::vector<std::string>& argv, const std::string& output = {}) {
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int runWait(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
    const pid_t pid = spawn(argv, output);
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program and returns what it printed (first line).
std::string runOutput(const std::vector<std::string>& argv, const fs::path& scratch) {
    const std::string out = (scratch / ("out" + std::to_string(std::rand()))).string();
    runWait(argv, out);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    fs::remove(out);
    return line;
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// The engine's one child: the warden, which holds its rights (-1 without one).
pid_t wardenOf(pid_t engine) {
    std::ifstream in("/proc/" + std::to_string(engine) + "/task/" + std::to_string(engine) + "/children");
    pid_t child = -1;
    in >> child;
    return child;
}

// Ended: no such process, or one only waiting to be reaped.
bool gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

void stopProcess(pid_t& pid, int signal = SIGTERM) {
    if (pid <= 0) return;
    kill(pid, signal);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds within = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool tcpAnswers(const std::string& ip, int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

std::string hostOf(const std::string& reply) { return reply.substr(0, reply.find(':')); }

std::string commandOutput(const std::string& command);

// The namespaces, the lines and the echo servers, shared by every test of the suite.
struct Topology {
    std::string skipReason;
    std::string tag = std::to_string(getpid());
    std::string client = "nvkc" + tag, line = "nvkl" + tag, far = "nvkf" + tag;
    std::string user = "nvu" + tag;
    fs::path scratch;
    int hostNetns = -1;
    pid_t echo = -1;
    std::vector<pid_t> helpers;  // resolvers and the local network's echo server
    bool ipv6 = false;  // the namespaces have their IPv6 addresses
    std::map<std::string, pid_t> lines;  // internal address -> danted

    void build() {
        if (geteuid() != 0) return skip("needs root (network namespaces, cgroups, nftables)");
        if (access("/usr/sbin/danted", X_OK) != 0) return skip("needs Debian's dante-server (/usr/sbin/danted)");
        if (!plumbing::findCgroupRoot()) return skip("needs a cgroup v2 hierarchy under /sys/fs/cgroup");
        char pattern[] = "/tmp/kestrune-ns-XXXXXX";
        if (!mkdtemp(pattern)) return skip("no temporary folder");
        scratch = pattern;
        if (!sh("ip netns add " + client + " 2>/dev/null")) return skip("cannot make network namespaces here");
        const std::string t = tag;
        const bool ok =
            sh("ip netns add " + line) && sh("ip netns add " + far) &&
            sh("ip link add nvc" + t + " netns " + client + " type veth peer name nvl" + t + " netns " + line) &&
            sh("ip link add nvm" + t + " netns " + line + " type veth peer name nvf" + t + " netns " + far) &&
            sh("ip -n " + client + " addr add 10.200.1.1/24 dev nvc" + t) &&
            sh("ip -n " + line + " addr add 10.200.1.2/24 dev nvl" + t) &&
            sh("ip -n " + line + " addr add 10.200.1.3/24 dev nvl" + t) &&
            sh("ip -n " + line + " addr add 10.200.1.4/24 dev nvl" + t) &&
            sh("ip -n " + line + " addr add 10.200.2.1/24 dev nvm" + t) &&
            sh("ip -n " + line + " addr add 10.200.2.3/24 dev nvm" + t) &&
            sh("ip -n " + line + " addr add 10.200.2.4/24 dev nvm" + t) &&
            sh("ip -n " + far + " addr add 10.200.2.2/24 dev nvf" + t) &&
            sh("ip -n " + client + " link set lo up && ip -n " + client + " link set nvc" + t + " up") &&
            sh("ip -n " + line + " link set lo up && ip -n " + line + " link set nvl" + t + " up && ip -n " + line +
               " link set nvm" + t + " up") &&
            sh("ip -n " + far + " link set lo up && ip -n " + far + " link set nvf" + t + " up") &&
            sh("ip -n " + client + " route add default via 10.200.1.2") &&
            sh("ip -n " + far + " route add default via 10.200.2.1") &&
            sh("ip netns exec " + line + " sysctl -qw net.ipv4.ip_forward=1");
        if (!ok) return skip("could not build the namespace topology");
        // IPv6 (ULA) beside it: the client's network fd00:200:1::/64, the far one fd00:200:2::/64.
        ipv6 = sh("ip -n " + client + " addr add " + kClient6 + "/64 dev nvc" + t + " nodad 2>/dev/null") &&
               sh("ip -n " + line + " addr add fd00:200:1::2/64 dev nvl" + t + " nodad") &&
               sh("ip -n " + line + " addr add " + kLineFar6 + "/64 dev nvm" + t + " nodad") &&
               sh("ip -n " + far + " addr add " + kFar6 + "/64 dev nvf" + t + " nodad") &&
               sh("ip -n " + client + " -6 route add default via fd00:200:1::2") &&
               sh("ip -n " + far + " -6 route add default via " + kLineFar6) &&
               sh("ip netns exec " + line + " sysctl -qw net.ipv6.conf.all.forwarding=1");

        // The line's account lives only in private copies of the password files.
        {
            std::ifstream passwd("/etc/passwd"), shadow("/etc/shadow");
            std::ofstream p(scratch / "passwd"), s(scratch / "shadow");
            p << passwd.rdbuf() << user << ":x:64" << (getpid() % 1000) << ":65534::/nonexistent:/usr/sbin/nologin\n";
            s << shadow.rdbuf() << user << ":" << kPasswordHash << ":19000:0:99999:7:::\n";
        }
        echo = spawn({"/usr/bin/nsenter", "--net=/run/netns/" + far, PROBE_PATH, "serve", kTcpPort, kUdpPort},
                     (scratch / "echo.log").string());
        // The resolver the engine is given, on the far side; one on the client's own network
        // (the line side) with an echo server beside it.
        helpers.push_back(spawn({"/usr/bin/nsenter", "--net=/run/netns/" + far, PROBE_PATH, "dns", kFar, "53"}));
        helpers.push_back(spawn({"/usr/bin/nsenter", "--net=/run/netns/" + line, PROBE_PATH, "dns", kLanResolver, "53"}));
        helpers.push_back(spawn({"/usr/bin/nsenter", "--net=/run/netns/" + line, PROBE_PATH, "serve", kTcpPort, kUdpPort}));
        if (ipv6) helpers.push_back(spawn({"/usr/bin/nsenter", "--net=/run/netns/" + line, PROBE_PATH, "dns", kLanResolver6, "53"}));

        hostNetns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int clientNs = open(("/run/netns/" + client).c_str(), O_RDONLY | O_CLOEXEC);
        // This thread (and every program it starts) lives on the client side from here.
        if (clientNs < 0 || setns(clientNs, CLONE_NEWNET) != 0) return skip("cannot enter the client namespace");
        close(clientNs);
        // A local stub resolver, as systemd-resolved runs one.
        helpers.push_back(spawn({PROBE_PATH, "dns", kStub, "53"}));
        startLine("10.200.1.2", "10.200.2.1");
        startLine("10.200.1.3", "10.200.2.3");
        if (!waitFor([&] { return tcpAnswers("10.200.1.2", 1080) && tcpAnswers("10.200.1.3", 1080); }))
            return skip("danted did not start (see " + (scratch / "danted-10.200.1.2.log").string() + ")");
    }

    static constexpr const char* kEveryCommandPasses =
        "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n"
        "socks pass { from: 0.0.0.0/0 to: ::/0 command: connect udpassociate udpreply }\n"
        "socks pass { from: ::/0 to: 0.0.0.0/0 command: udpreply }\n";
    // rules: danted's socks rules (by default every command passes).
    void startLine(const std::string& internal, const std::string& external,
                   const std::string& rules = kEveryCommandPasses) {
        const fs::path conf = scratch / ("danted-" + internal + ".conf");
        std::ofstream(conf) << "logoutput: " << (scratch / ("danted-" + internal + ".log")).string() << "\n"
                            << "internal: " << internal << " port = 1080\n"
                            << "external: " << external << "\n"
                            << (external == "10.200.2.1" && ipv6 ? "external: " + kLineFar6 + "\n" : std::string())
                            << "socksmethod: username\nclientmethod: none\n"
                            << "user.privileged: root\nuser.unprivileged: nobody\n"
                            << "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                            << rules;
        const std::string mounts = "mount --bind " + (scratch / "passwd").string() + " /etc/passwd && mount --bind " +
                                   (scratch / "shadow").string() + " /etc/shadow && exec /usr/sbin/danted -f " +
                                   conf.string() + " -p " + (scratch / ("danted-" + internal + ".pid")).string();
        lines[internal] = spawn({"/usr/bin/nsenter", "--net=/run/netns/" + line, "/usr/bin/unshare", "-m",
                                 "--propagation", "private", "/bin/sh", "-c", mounts});
    }

    void stopLine(const std::string& internal) { stopProcess(lines[internal]); }

    void skip(const std::string& why) { skipReason = why; }

    void tearDown() {
        for (auto& [_, pid] : lines) stopProcess(pid);
        stopProcess(echo, SIGKILL);
        for (pid_t& pid : helpers) stopProcess(pid, SIGKILL);
        if (hostNetns >= 0) {
            setns(hostNetns, CLONE_NEWNET);
            close(hostNetns);
        }
        for (const auto& ns : {client, line, far}) sh("ip netns del " + ns + " 2>/dev/null");
        std::error_code ec;
        if (!scratch.empty()) fs::remove_all(scratch, ec);
    }
};

Topology* g_topology = nullptr;

class RoutingInNamespaces : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_topology = new Topology;
        g_topology->build();
    }
    static void TearDownTestSuite() {
        g_topology->tearDown();
        delete g_topology;
        g_topology = nullptr;
    }

    void SetUp() override {
        if (!g_topology->skipReason.empty()) GTEST_SKIP() << g_topology->skipReason;
        const std::string tag = g_topology->tag;
        folder = g_topology->scratch / ("func-" + std::to_string(++s_runs));
        fs::create_directories(folder);
        folder = fs::canonical(folder);
        engineFile = folder / "Kestrune";
        fs::copy_file(KESTRUNE_PATH, engineFile);
        routedName = "nsr" + tag;
        routedFile = folder / routedName;
        plainFile = folder / ("nsp" + tag);
        childFile = folder / ("nsc" + tag);
        for (const auto& f : {routedFile, plainFile, childFile}) fs::copy_file(PROBE_PATH, f);
        mount = plumbing::findCgroupRoot()->mount;
        // Root's engines (and their "stop") keep their files in a runtime folder of the test's.
        setenv("XDG_RUNTIME_DIR", runtimeOf(0).c_str(), 1);
        useUser(0, "");
        ASSERT_TRUE(notice.bindLoopback(0));
    }

    void TearDown() override {
        for (pid_t& p : programs) stopProcess(p, SIGKILL);
        stopProcess(engine, SIGKILL);
        if (!engineFile.empty() && fs::exists(engineFile)) {
            for (const auto& [uid, cgroup] : usersSeen) runWait(as(uid, "", {engineFile.string(), "stop"}));
        }
        // Delegated trees, deepest first (empty once every process and the engine's groups are gone).
        for (auto it = delegations.rbegin(); it != delegations.rend(); ++it) {
            std::vector<fs::path> dirs;
            std::error_code ec;
            for (auto d = fs::recursive_directory_iterator(*it, ec); !ec && d != fs::recursive_directory_iterator(); d.increment(ec)) {
                if (d->is_directory()) dirs.push_back(d->path());
            }
            std::sort(dirs.rbegin(), dirs.rend());
            for (const auto& d : dirs) rmdir(d.c_str());
            rmdir(it->c_str());
        }
    }

    // The runtime folder of a uid, the user's own and closed to others (as $XDG_RUNTIME_DIR is).
    fs::path runtimeOf(uid_t uid) {
        const fs::path dir = g_topology->scratch / ("run-" + std::to_string(uid));
        if (!fs::exists(dir)) {
            fs::create_directory(dir);
            fs::permissions(dir, fs::perms::owner_all);
            EXPECT_EQ(chown(dir.c_str(), uid, uid), 0);
        }
        return dir;
    }

    // A cgroup given to a uid as systemd gives a delegated scope: the directory and the three
    // files that delegation hands over. Two sub-groups: "eng" for the engine, "app" for programs.
    fs::path delegate(uid_t uid) {
        const fs::path root = fs::path(mount) / ("nvdel" + g_topology->tag + "-" + std::to_string(uid) + "-" + std::to_string(s_runs));
        for (const fs::path& dir : {root, root / "eng", root / "app"}) {
            fs::create_directory(dir);
            for (const char* file : {"", "cgroup.procs", "cgroup.subtree_control", "cgroup.threads"}) {
                const fs::path target = *file ? dir / file : dir;
                EXPECT_EQ(chown(target.c_str(), uid, uid), 0) << target;
            }
        }
        delegations.push_back(root);
        return root;
    }

    // The command line that runs argv as uid (0: root itself) with its own runtime folder,
    // in the cgroup given (none: the test's own).
    std::vector<std::string> as(uid_t uid, const std::string& cgroup, const std::vector<std::string>& argv) {
        std::vector<std::string> out;
        if (!cgroup.empty()) out = {"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", cgroup};
        out.insert(out.end(), {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtimeOf(uid).string()});
        if (uid != 0) {
            out.insert(out.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                   "--clear-groups"});
        }
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    // The engine's names and files for this uid, its groups under the cgroup it runs in.
    void useUser(uid_t uid, const std::string& cgroup) {
        engineUid = uid;
        usersSeen[uid] = cgroup;
        names = plumbing::instanceNamesFor(uid, folder.string());
        groupDir = (cgroup.empty() ? mount : cgroup) + "/" + names.group;
        stateBase = runtimeOf(uid) / "kestrune" / ("kestrune-" + names.tag);
    }

    std::vector<std::string> engineArgv(const std::string& counted = " test.exe", const std::string& apps = "") {
        return {engineFile.string(), "-app", apps.empty() ? routedName + " test.exe" : apps, "-statistics=" + counted, "-name",
                g_topology->user, "-passwd", kPassword, "-appnumb", "3",
                "-getnotice=" + std::to_string(enginePort), "-notice=" + std::to_string(notice.localPort()),
                "-active=false", "-QuestioningMode=true", "-idle=0", "-scan=100", "-resolver=" + kFar};
    }

    void startEngine(uid_t uid = 0, const std::string& cgroup = "", const std::string& counted = " test.exe",
                     const std::string& apps = "") {
        useUser(uid, cgroup);
        UdpEndpoint free;
        ASSERT_TRUE(free.bindLoopback(0));
        enginePort = free.localPort();
        free.close();
        std::vector<std::string> argv = engineArgv(counted, apps);
        argv.insert(argv.end(), engineExtra.begin(), engineExtra.end());
        argv.insert(argv.begin(), enginePrefix.begin(), enginePrefix.end());
        engine = spawn(as(uid, cgroup, argv), (folder / "engine.out").string());
        ASSERT_GT(engine, 0);
        // Generous: a sanitizer build on a loaded machine starts slowly.
        const auto ready = notice.receive(60000);
        ASSERT_TRUE(ready) << "no state from the engine\n" << engineLog() << "\n" << engineOutput();
        ASSERT_EQ(parse(ready->data)["state"].asInt(), 2);
        // A state 4 right after 2 would mean routing could not start.
        const auto next = notice.receive(300);
        ASSERT_FALSE(next && parse(next->data)["state"].asInt() == 4) << next->data << "\n" << engineLog();
    }

    // Each "address" or "address:port" (1080 when not given).
    void sendLines(const std::vector<std::string>& addresses) {
        std::string batch = "[";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const auto colon = addresses[i].find(':');
            const std::string ip = addresses[i].substr(0, colon);
            const std::string port = colon == std::string::npos ? "1080" : addresses[i].substr(colon + 1);
            batch += (i ? "," : "") + std::string("{\"ip\":\"") + ip + "\",\"port\":\"" + port + "\",\"city\":\"c" +
                     std::to_string(i) + "\",\"isp\":\"t\"}";
        }
        client.sendTo(enginePort, command(6, batch + "]"));
    }

    Json::Value query() {
        client.drain();
        client.sendTo(enginePort, "{\"code\":5}");
        const auto d = client.receive(3000, 20480);
        return d ? parse(d->data) : Json::Value();
    }

    // The report's entry of a top-level process (null when it is not in the report).
    Json::Value reportEntry(pid_t pid) {
        const Json::Value r = query();
        if (!r.isObject()) return {};
        for (const auto& m : r.getMemberNames()) {
            if (r[m]["Pid"].asInt() == pid) return r[m];
        }
        return {};
    }

    // The line the report gives a process ("" when it is not in the report).
    std::string reportedLine(pid_t pid) {
        const Json::Value r = query();
        if (!r.isObject()) return {};
        for (const auto& m : r.getMemberNames()) {
            if (r[m]["Pid"].asInt() == pid) return r[m]["Ip"].asString();
        }
        return {};
    }

    std::string engineOutput() {
        std::ifstream in(folder / "engine.out");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string engineLog() {
        std::ifstream in(stateBase.string() + ".log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string ask(const fs::path& program, const std::string& kind, bool routed) {
        std::vector<std::string> argv{program.string()};
        if (routed) argv.insert(argv.end(), {"--wait-group", names.group});
        argv.insert(argv.end(), {kind, kFar, kind == "tcp" ? kTcpPort : kUdpPort});
        return runOutput(argv, folder);
    }

    bool nothingLeft(std::string* what) {
        std::string left;
        if (plumbing::tableExists(names.table)) left += " table";
        if (plumbing::policyRuleExists(names.mark, names.routeTable)) left += " rule";
        if (fs::exists(groupDir)) left += " group";
        if (fs::exists(stateBase.string() + ".state")) left += " record";
        *what = left;
        return left.empty();
    }

    static inline int s_runs = 0;
    fs::path folder, engineFile, routedFile, plainFile, childFile, stateBase;
    std::string routedName, groupDir, mount;
    uid_t engineUid = 0;
    std::map<uid_t, std::string> usersSeen;
    std::vector<fs::path> delegations;
    plumbing::InstanceNames names;
    UdpEndpoint notice, client;
    std::uint16_t enginePort = 0;
    pid_t engine = -1;
    std::vector<pid_t> programs;
    std::vector<std::string> engineExtra;   // options added to the engine's command line
    std::vector<std::string> enginePrefix;  // runs the engine under it (a limit, say)
};

TEST_F(RoutingInNamespaces, RoutedFlowsLeaveFromTheLineOthersFromTheirOwnAddress) {
    startEngine();
    sendLines({"10.200.1.2"});
    EXPECT_EQ(hostOf(ask(routedFile, "tcp", true)), "10.200.2.1") << engineLog();
    EXPECT_EQ(hostOf(ask(routedFile, "udp", true)), "10.200.2.1") << engineLog();
    EXPECT_EQ(hostOf(ask(plainFile, "tcp", false)), "10.200.1.1");
    EXPECT_EQ(hostOf(ask(plainFile, "udp", false)), "10.200.1.1");
    // A child under a name of its own goes with its routed parent.
    const std::string child = runOutput({routedFile.string(), "--wait-group", names.group, "spawn", childFile.string(),
                                         "tcp", kFar, kTcpPort},
                                        folder);
    EXPECT_EQ(hostOf(child), "10.200.2.1") << engineLog();

    // The relay's listener is no proxy for whoever connects to it straight.
    const std::string log = engineLog();
    const auto at = log.find("relay TCP port ");
    ASSERT_NE(at, std::string::npos);
    const std::string port = std::to_string(std::atoi(log.c_str() + at + 15));
    EXPECT_EQ(runOutput({plainFile.string(), "tcp", "127.0.0.1", port}, folder), "fail");
}

// A lookup of a routed program, to the local stub or to a resolver on the local network, is
// answered by the engine's resolver through the line; the far resolver answers with the
// address and port it was asked from.
TEST_F(RoutingInNamespaces, NameLookupsOfRoutedProgramsGoThroughTheLineToTheEnginesResolver) {
    startEngine();
    sendLines({"10.200.1.2"});
    auto lookup = [&](const fs::path& program, const std::string& server, const std::string& kind, bool routed) {
        std::vector<std::string> argv{program.string()};
        if (routed) argv.insert(argv.end(), {"--wait-group", names.group});
        argv.insert(argv.end(), {"lookup", server, "53", "game.example", kind});
        return runOutput(argv, folder);
    };
    // "ADDRESS PORT": who the resolver that answered saw asking.
    auto asker = [](const std::string& answer) { return answer.substr(0, answer.find(' ')); };
    std::set<std::string> farPorts;
    std::vector<std::string> servers{kStub, kLanResolver};
    if (g_topology->ipv6) servers.push_back(kLanResolver6);
    for (const std::string& server : servers) {
        for (const std::string kind : {"udp", "tcp"}) {
            SCOPED_TRACE(server + " over " + kind);
            const std::string answer = lookup(routedFile, server, kind, true);
            EXPECT_EQ(asker(answer), "10.200.2.1") << answer << "\n" << engineLog();
            if (kind == "udp") farPorts.insert(answer.substr(answer.find(' ') + 1));
        }
    }
    // Every UDP lookup went over one association: the far resolver saw one source port.
    EXPECT_EQ(farPorts.size(), 1u);
    // Programs that are not routed ask their own resolvers, as before.
    EXPECT_EQ(asker(lookup(plainFile, kStub, "udp", false)), "127.0.0.1");
    EXPECT_EQ(asker(lookup(plainFile, kLanResolver, "tcp", false)), "10.200.1.1");
    if (g_topology->ipv6) {
        EXPECT_EQ(asker(lookup(plainFile, kLanResolver6, "udp", false)), "0.0.0.1");  // fd00:200:1::1
    }
    // The lookup listener answers only what the table sends it, not a program that talks to it straight.
    const std::string log = engineLog();
    const auto at = log.find("name lookups TCP port ");
    ASSERT_NE(at, std::string::npos);
    const std::string udpPort = std::to_string(std::atoi(log.c_str() + log.find("UDP port ", at) + 9));
    EXPECT_EQ(runOutput({plainFile.string(), "lookup", "127.0.0.1", udpPort, "game.example", "udp"}, folder), "fail");
}

// The machine's directly connected networks stay direct for routed programs, including one
// that appears while the engine runs.
TEST_F(RoutingInNamespaces, RoutedProgramsReachTheLocalNetworkDirectly) {
    startEngine();
    sendLines({"10.200.1.2"});
    auto askAt = [&](const std::string& ip, const std::string& kind) {
        return hostOf(runOutput({routedFile.string(), "--wait-group", names.group, kind, ip,
                                 kind == "tcp" ? kTcpPort : kUdpPort},
                                folder));
    };
    EXPECT_EQ(askAt("10.200.1.2", "tcp"), "10.200.1.1") << engineLog();
    EXPECT_EQ(askAt("10.200.1.2", "udp"), "10.200.1.1") << engineLog();
    EXPECT_EQ(askAt(kFar, "tcp"), "10.200.2.1");

    const std::string t = g_topology->tag;
    ASSERT_TRUE(sh("ip -n " + g_topology->line + " addr add 10.200.3.2/24 dev nvl" + t));
    ASSERT_TRUE(sh("ip -n " + g_topology->client + " addr add 10.200.3.1/24 dev nvc" + t));
    EXPECT_TRUE(waitFor([&] {
        return commandOutput("nft list set inet " + names.table + " local_nets").find("10.200.3.0/24") != std::string::npos;
    }, 10s)) << engineLog();
    EXPECT_EQ(askAt("10.200.3.2", "tcp"), "10.200.3.1") << engineLog();
    sh("ip -n " + g_topology->client + " addr del 10.200.3.1/24 dev nvc" + t);
    sh("ip -n " + g_topology->line + " addr del 10.200.3.2/24 dev nvl" + t);
    EXPECT_TRUE(waitFor([&] {
        return commandOutput("nft list set inet " + names.table + " local_nets").find("10.200.3.0/24") == std::string::npos;
    }, 10s)) << engineLog();
}

// A routed program's IPv6 goes through a line that carries it; the local network's stays direct.
TEST_F(RoutingInNamespaces, RoutedIpv6GoesThroughALineThatCarriesIt) {
    if (!g_topology->ipv6) GTEST_SKIP() << "no IPv6 in the namespaces";
    startEngine();
    sendLines({"10.200.1.2"});
    auto askAt = [&](const fs::path& program, const std::string& ip, const std::string& kind, bool routed) {
        std::vector<std::string> argv{program.string()};
        if (routed) argv.insert(argv.end(), {"--wait-group", names.group});
        argv.insert(argv.end(), {kind, ip, kind == "tcp" ? kTcpPort : kUdpPort});
        const std::string answer = runOutput(argv, folder);
        return answer.substr(0, answer.rfind(':'));
    };
    EXPECT_EQ(askAt(routedFile, kFar6, "tcp", true), "[" + kLineFar6 + "]") << engineLog();
    EXPECT_EQ(askAt(routedFile, kFar6, "udp", true), "[" + kLineFar6 + "]") << engineLog();
    EXPECT_EQ(askAt(plainFile, kFar6, "tcp", false), "[" + kClient6 + "]");
    EXPECT_EQ(askAt(routedFile, "fd00:200:1::2", "tcp", true), "[" + kClient6 + "]") << engineLog();
}

// A line without IPv6 at its far side: once it says so, the group's IPv6 is refused at once
// (a program falls back to IPv4 without waiting), until the lines change.
TEST_F(RoutingInNamespaces, Ipv6IsRefusedOnceTheLineCannotCarryIt) {
    if (!g_topology->ipv6) GTEST_SKIP() << "no IPv6 in the namespaces";
    startEngine();
    sendLines({"10.200.1.3"});
    auto ask6 = [&] {
        return runOutput({routedFile.string(), "--wait-group", names.group, "tcp", kFar6, kTcpPort}, folder);
    };
    EXPECT_EQ(ask6(), "fail");
    ASSERT_TRUE(waitFor([&] { return engineLog().find("cannot carry IPv6") != std::string::npos; }, 10s)) << engineLog();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ask6(), "fail");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "refused at once, not after a time-out";
    EXPECT_NE(commandOutput("nft list chain inet " + names.table + " refuse_out").find("reject"), std::string::npos);
    EXPECT_EQ(hostOf(ask(routedFile, "tcp", true)), "10.200.2.3");
    // New lines: IPv6 is tried again.
    sendLines({"10.200.1.2"});
    EXPECT_TRUE(waitFor([&] { return engineLog().find("IPv6 goes through the line") != std::string::npos; }, 10s))
        << engineLog();
}

TEST_F(RoutingInNamespaces, DownLineMovesNewConnectionsAndTheReportShowsIt) {
    g_topology->startLine("10.200.1.4", "10.200.2.4");
    ASSERT_TRUE(waitFor([] { return tcpAnswers("10.200.1.4", 1080); }));
    startEngine();
    sendLines({"10.200.1.4"});
    const fs::path seen = folder / "seen.txt";
    const pid_t program = spawn({routedFile.string(), "--wait-group", names.group, "tcp-loop", kFar, kTcpPort, "100",
                                 seen.string()});
    programs.push_back(program);
    auto lastSeen = [&] {
        std::ifstream in(seen);
        std::string line, last;
        while (std::getline(in, line)) last = line;
        return last;
    };
    ASSERT_TRUE(waitFor([&] { return hostOf(lastSeen()) == "10.200.2.4"; })) << lastSeen() << "\n" << engineLog();
    ASSERT_TRUE(waitFor([&] { return reportedLine(program) == "10.200.1.4:1080"; }));

    // A second line arrives; the program keeps its first (a stable exit address).
    sendLines({"10.200.1.3"});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reportedLine(program), "10.200.1.4:1080");

    g_topology->stopLine("10.200.1.4");
    EXPECT_TRUE(waitFor([&] { return hostOf(lastSeen()) == "10.200.2.3"; })) << lastSeen() << "\n" << engineLog();
    EXPECT_TRUE(waitFor([&] { return reportedLine(program) == "10.200.1.3:1080"; })) << reportedLine(program);
}

// Every state the engine sent within the time, as "5" or "4:lines" (state and cause).
std::vector<std::string> statesWithin(UdpEndpoint& notice, std::chrono::milliseconds within) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto d = notice.receive(50);
        if (!d) continue;
        const Json::Value v = parse(d->data);
        seen.push_back(std::to_string(v["state"].asInt()) + (v.isMember("cause") ? ":" + v["cause"].asString() : ""));
    }
    return seen;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(RoutingInNamespaces, DeadLinesAskForMoreAndTheFirstLiveLineCarriesTheProgram) {
    startEngine();
    // Lines that refuse at once (nothing listens on those ports): the engine asks for more.
    sendLines({"10.200.1.2:1081", "10.200.1.3:1082"});
    std::vector<std::string> states;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& st : statesWithin(notice, 100ms)) states.push_back(st);
        return contains(states, "5");
    }, 15s)) << engineLog();
    // The client's next batch: one more dead line, and it asks again; then a live one.
    sendLines({"10.200.1.2:1083"});
    ASSERT_TRUE(waitFor([&] {
        for (const auto& st : statesWithin(notice, 100ms)) states.push_back(st);
        return std::count(states.begin(), states.end(), "5") >= 2;
    }, 15s)) << engineLog();
    sendLines({"10.200.1.3"});
    EXPECT_EQ(hostOf(ask(routedFile, "tcp", true)), "10.200.2.3") << engineLog();
    EXPECT_EQ(hostOf(ask(routedFile, "udp", true)), "10.200.2.3") << engineLog();
    for (const auto& st : statesWithin(notice, 6s)) states.push_back(st);  // past the grace
    for (const auto& st : states) EXPECT_NE(st.substr(0, 1), "4") << st << "\n" << engineLog();
}

// What a keep-udp probe saw: (monotonic ms, "udp"/"tcp", the far side's view of the source).
struct Seen {
    long long at;
    std::string kind, host;
};

std::vector<Seen> seenIn(const fs::path& file) {
    std::vector<Seen> out;
    std::ifstream in(file);
    Seen s;
    std::string answer;
    while (in >> s.at >> s.kind >> answer) {
        s.host = hostOf(answer);
        out.push_back(s);
    }
    return out;
}

long long monotonicNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Every datagram and connection sent from `since` on left from `host` (none failed
// silently into the other address), and enough of each kind got an answer.
::testing::AssertionResult allFrom(const fs::path& file, long long since, const std::string& host) {
    int udp = 0, tcp = 0;
    for (const Seen& s : seenIn(file)) {
        if (s.at < since || s.host == "fail") continue;
        if (s.host != host)
            return ::testing::AssertionFailure() << s.kind << " sent at " << s.at << " (since " << since << ") left from " << s.host;
        (s.kind == "udp" ? udp : tcp)++;
    }
    if (udp < 5 || tcp < 5) return ::testing::AssertionFailure() << "only " << udp << " datagrams and " << tcp << " connections answered";
    return ::testing::AssertionSuccess();
}

TEST_F(RoutingInNamespaces, ALineThatRefusesOrIgnoresAKindLosesItAndTheNextLineCarriesIt) {
    // 10.200.1.4 plays the failing line, 10.200.1.3 (far side 10.200.2.3) the working one.
    const struct {
        const char* name;
        const char* rules;  // danted's; nullptr: a server that answers the greeting and then nothing
        const char* kind;   // the kind of traffic it fails
    } cases[] = {
        {"refuses CONNECT",
         "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect }\n"
         "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: udpassociate udpreply }\n",
         "tcp"},
        {"refuses UDP ASSOCIATE",
         "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 command: udpassociate }\n"
         "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect }\n",
         "udp"},
        {"never answers a request", nullptr, "tcp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_topology->stopLine("10.200.1.4");
        pid_t silent = -1;
        if (c.rules) {
            g_topology->startLine("10.200.1.4", "10.200.2.4", c.rules);
        } else {
            silent = spawn({"/usr/bin/nsenter", "--net=/run/netns/" + g_topology->line, PROBE_PATH, "socks-silent",
                            "10.200.1.4", "1080"});
        }
        ASSERT_TRUE(waitFor([] { return tcpAnswers("10.200.1.4", 1080); }));
        const std::size_t logStart = engineLog().size();  // one log for every case
        startEngine();
        sendLines({"10.200.1.4"});
        // Alone, it cannot carry that kind: the program's flow fails and the engine says so.
        EXPECT_EQ(ask(routedFile, c.kind, true), "fail") << engineLog();
        if (!c.rules) {
            // One silent CONNECT may be the destination's; a second, elsewhere, is the line's.
            EXPECT_EQ(engineLog().find("cannot carry", logStart), std::string::npos) << engineLog();
            EXPECT_EQ(runOutput({routedFile.string(), "--wait-group", names.group, "tcp", kFar, "7002"}, folder), "fail");
        }
        std::vector<std::string> states;
        EXPECT_TRUE(waitFor([&] {
            for (const auto& st : statesWithin(notice, 100ms)) states.push_back(st);
            return contains(states, std::string("4:") + c.kind);
        }, 15s)) << engineLog();
        EXPECT_NE(engineLog().find("10.200.1.4:1080 cannot carry", logStart), std::string::npos) << engineLog();
        // A program that sends both kinds all along, started while the failing line is the
        // only one: what that line carries leaves there.
        const fs::path seen = folder / "one-exit.txt";
        fs::remove(seen);
        pid_t both = spawn({routedFile.string(), "--wait-group", names.group, "keep-udp", kFar, kTcpPort, kUdpPort,
                                  "50", seen.string()});
        EXPECT_TRUE(waitFor([&] {
            const auto all = seenIn(seen);
            return std::count_if(all.begin(), all.end(), [&](const Seen& s) { return s.kind != c.kind; }) >= 2;
        }, 15s)) << engineLog();
        if (c.rules) {
            for (const Seen& s : seenIn(seen)) {
                if (s.kind != c.kind) {
                    EXPECT_EQ(s.host, "10.200.2.4") << s.kind;
                }
            }
        }
        // A working line arrives: new flows of that kind go through it (the program moves).
        sendLines({"10.200.1.3"});
        EXPECT_EQ(hostOf(ask(routedFile, c.kind, true)), "10.200.2.3") << engineLog();
        // One exit address for a program: once its first flow of that kind moved it, both
        // kinds leave from the working line, the UDP socket it kept all along included.
        // From its first connection through the working line on, everything it sends leaves there.
        auto movedAt = [&]() -> long long {
            for (const Seen& s : seenIn(seen)) {
                if (s.kind == "tcp" && s.host == "10.200.2.3") return s.at + 1;
            }
            return -1;
        };
        EXPECT_TRUE(waitFor([&] { return movedAt() >= 0 && allFrom(seen, movedAt(), "10.200.2.3"); }, 30s))
            << (movedAt() >= 0 ? allFrom(seen, movedAt(), "10.200.2.3").message() : std::string("never through 10.200.2.3"))
            << "\n" << engineLog();
        stopProcess(both, SIGKILL);
        // A line that refuses is still a line: no "every line failed".
        for (const auto& st : statesWithin(notice, 200ms)) states.push_back(st);
        EXPECT_FALSE(contains(states, "4:lines")) << engineLog();
        stopProcess(engine);
        runWait({engineFile.string(), "stop"});
        if (silent > 0) stopProcess(silent, SIGKILL);
    }
}

TEST_F(RoutingInNamespaces, AFloodOfFlowsPastTheCapLeavesTheEngineServing) {
    // 256 descriptors: the relay keeps 64 for the engine and admits about 32 flows.
    enginePrefix = {"/usr/bin/prlimit", "--nofile=256:256", "--"};
    startEngine();
    sendLines({"10.200.1.3"});
    ASSERT_EQ(hostOf(ask(routedFile, "tcp", true)), "10.200.2.3") << engineLog();
    const fs::path held = folder / "held.txt";
    const pid_t flood = spawn({routedFile.string(), "--wait-group", names.group, "hold", kFar, kTcpPort, "300"},
                              held.string());
    programs.push_back(flood);
    ASSERT_TRUE(waitFor([&] { return engineLog().find("every descriptor of its budget") != std::string::npos; }, 30s))
        << engineLog();
    EXPECT_FALSE(gone(engine));
    stopProcess(programs.back(), SIGKILL);
    // The flood's connections end; the engine carries a new flow, TCP and UDP.
    EXPECT_EQ(hostOf(ask(routedFile, "tcp", true)), "10.200.2.3") << engineLog();
    EXPECT_EQ(hostOf(ask(routedFile, "udp", true)), "10.200.2.3") << engineLog();
    EXPECT_EQ(engineLog().find("accept paused"), std::string::npos) << "the budget, not the limit, stops it";
}

TEST_F(RoutingInNamespaces, ProgramsThatEndedAreForgottenWhileTheEngineRuns) {
    startEngine();
    sendLines({"10.200.1.3"});
    auto subGroups = [&] {
        int n = 0;
        std::error_code ec;
        for (const auto& d : fs::directory_iterator(groupDir, ec))
            n += d.is_directory() && d.path().filename().string().rfind("p", 0) == 0;
        return n;
    };
    for (int i = 0; i < 12; ++i) ASSERT_EQ(hostOf(ask(routedFile, "tcp", true)), "10.200.2.3") << engineLog();
    // Twelve programs came and went: their groups and record entries do not pile up.
    EXPECT_LE(subGroups(), 8);
    std::ifstream record(stateBase.string() + ".state");
    const std::string text((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
    std::size_t entries = 0;
    for (auto at = text.find("\"program\""); at != std::string::npos; at = text.find("\"program\"", at + 1)) ++entries;
    EXPECT_GT(text.size(), 0u);
    EXPECT_LE(entries, 8u) << text;
}

TEST_F(RoutingInNamespaces, StopAndKilledEngineLeaveNothingBehind) {
    const pid_t program = spawn({routedFile.string(), "tcp-loop", kFar, kTcpPort, "200", (folder / "x").string()});
    programs.push_back(program);
    const auto before = plumbing::groupOf(program);
    ASSERT_TRUE(before);
    auto routed = [&] {
        const auto g = plumbing::groupOf(program);
        return g && g->find(names.group) != std::string::npos;
    };
    const auto programGroup = [&] { return fs::path(mount + plumbing::groupOf(program).value_or("/?")); };
    std::string left;
    // A stopped engine keeps the group of a program that still runs (its sockets stay in it,
    // for the next start to divert again); the table, rule, route and record go, and so do
    // the groups of programs that ended.
    auto onlyTheProgramsGroupLeft = [&](const std::string& when) {
        SCOPED_TRACE(when);
        EXPECT_FALSE(nothingLeft(&left));
        EXPECT_EQ(left, " group");
        EXPECT_TRUE(routed());
        std::vector<std::string> subs;
        for (const auto& d : fs::directory_iterator(groupDir)) {
            if (d.is_directory()) subs.push_back(d.path().filename().string());
        }
        EXPECT_EQ(subs, std::vector<std::string>{programGroup().filename().string()});
    };
    // A routed program that has ended by the time of the stop: its group goes.
    auto shortLived = [&] {
        EXPECT_EQ(hostOf(ask(routedFile, "tcp", true)), "10.200.2.1") << engineLog();
    };

    // "stop" ends a running engine and undoes its routing.
    startEngine();
    sendLines({"10.200.1.2"});
    ASSERT_TRUE(waitFor(routed)) << engineLog();
    shortLived();
    runWait({engineFile.string(), "stop"});
    waitpid(engine, nullptr, 0);
    engine = -1;
    onlyTheProgramsGroupLeft("stop");

    // Both processes killed (a crash), the leftovers are still there; "stop" removes them.
    startEngine();
    sendLines({"10.200.1.2"});
    ASSERT_TRUE(waitFor(routed)) << engineLog();
    shortLived();
    pid_t warden = wardenOf(engine);
    ASSERT_GT(warden, 0);
    kill(warden, SIGKILL);
    stopProcess(engine, SIGKILL);
    EXPECT_TRUE(plumbing::tableExists(names.table));
    runWait({engineFile.string(), "stop"});
    onlyTheProgramsGroupLeft("both killed, then stop");

    // The engine killed alone: its warden undoes everything and ends.
    startEngine();
    sendLines({"10.200.1.2"});
    ASSERT_TRUE(waitFor(routed)) << engineLog();
    shortLived();
    warden = wardenOf(engine);
    stopProcess(engine, SIGKILL);
    EXPECT_TRUE(waitFor([&] { return gone(warden); }, 10s));
    onlyTheProgramsGroupLeft("engine killed");

    // The warden killed alone: the engine ends too, the leftovers stay, and the next start
    // cleans up before it routes; its own stop leaves nothing once the program has ended.
    startEngine();
    ASSERT_TRUE(waitFor(routed)) << engineLog();
    kill(wardenOf(engine), SIGKILL);
    EXPECT_TRUE(waitFor([&] { return waitpid(engine, nullptr, WNOHANG) == engine; }, 10s)) << engineLog();
    engine = -1;
    EXPECT_NE(engineLog().find("the warden (the engine's privileged process) ended"), std::string::npos);
    startEngine();
    // Routing is set up (and the leftovers cleared) after state 2, on a loaded machine a while after.
    EXPECT_TRUE(waitFor([&] { return engineLog().find("removed what an earlier engine left") != std::string::npos; }))
        << engineLog();
    ASSERT_TRUE(waitFor(routed)) << engineLog();
    stopProcess(engine, SIGTERM);
    onlyTheProgramsGroupLeft("warden killed, then a new engine stopped");
    for (pid_t& p : programs) stopProcess(p, SIGKILL);
    runWait({engineFile.string(), "stop"});
    EXPECT_TRUE(nothingLeft(&left)) << left;
    EXPECT_FALSE(fs::exists(groupDir));
}

// A game tells its peers the line's relay port: the association stays while the program
// keeps its socket, across silences longer than the idle limit.
TEST_F(RoutingInNamespaces, ARoutedProgramsRelayPortOutlivesSilencesWhileItKeepsItsSocket) {
    engineExtra = {"-udpidle=1"};
    startEngine();
    sendLines({"10.200.1.2"});
    const fs::path seen = folder / "relay-port.txt";
    // One datagram every 3.5 s from one socket: each after a silence past the 1 s limit.
    const pid_t program = spawn({routedFile.string(), "--wait-group", names.group, "keep-udp", kFar, kTcpPort, kUdpPort,
                                 "3500", seen.string()});
    programs.push_back(program);
    std::vector<std::string> answers;
    const bool three = waitFor([&] {
        answers.clear();
        std::ifstream in(seen);
        long long at = 0;
        std::string kind, answer;
        while (in >> at >> kind >> answer) {
            if (kind == "udp" && answer != "fail") answers.push_back(answer);
        }
        return answers.size() >= 3;
    }, 25s);
    ASSERT_TRUE(three) << engineLog();
    for (const std::string& answer : answers) {
        EXPECT_EQ(hostOf(answer), "10.200.2.1");
        EXPECT_EQ(answer, answers.front()) << "the line's relay port changed\n" << engineLog();
    }
}

TEST_F(RoutingInNamespaces, AProgramRunningAcrossRestartsIsRoutedFromTheNewEnginesReadyOrLetGoWhenNoLongerChosen) {
    const fs::path seen = folder / "seen.txt";
    startEngine();
    sendLines({"10.200.1.2"});
    // One UDP socket for the program's whole life, made once it is routed; a new TCP connection each round.
    const pid_t program = spawn({routedFile.string(), "--wait-group", names.group, "keep-udp", kFar, kTcpPort, kUdpPort,
                                 "50", seen.string()});
    programs.push_back(program);
    ASSERT_TRUE(waitFor([&] { return allFrom(seen, 0, "10.200.2.1"); }, 20s)) << engineLog();
    auto routingOns = [&] {
        const std::string log = engineLog();
        std::size_t count = 0;
        for (auto at = log.find("routing on:"); at != std::string::npos; at = log.find("routing on:", at + 1)) ++count;
        return count;
    };
    // As the client restarts the engine: "stop", a new engine (in a new scope of its own the
    // second time, so the kept group lies outside its cgroup), then its lines.
    auto restart = [&](const std::string& cgroup, const std::string& apps) -> long long {
        const std::size_t ons = routingOns();
        runWait({engineFile.string(), "stop"});
        waitpid(engine, nullptr, 0);
        engine = -1;
        startEngine(0, cgroup, " test.exe", apps);
        EXPECT_TRUE(waitFor([&] { return routingOns() > ons; })) << engineLog();
        sendLines({"10.200.1.2"});
        return monotonicNowMs();
    };

    const long long ready1 = restart("", "");
    EXPECT_TRUE(waitFor([&] { return monotonicNowMs() > ready1 + 2500; }));
    EXPECT_TRUE(allFrom(seen, ready1, "10.200.2.1")) << engineLog();

    const fs::path scope = delegate(0) / "eng";
    const long long ready2 = restart(scope.string(), "");
    EXPECT_NE(engineLog().find("took over 1 programs"), std::string::npos) << engineLog();
    EXPECT_TRUE(waitFor([&] { return monotonicNowMs() > ready2 + 2500; }));
    EXPECT_TRUE(allFrom(seen, ready2, "10.200.2.1")) << engineLog();
    const auto kept = plumbing::groupOf(program);
    ASSERT_TRUE(kept && kept->find(names.group) != std::string::npos);

    // The program is no longer chosen: it leaves the group, and even the socket it made in
    // there goes out directly (through the engine's own socket) instead of through a line.
    restart("", "other" + g_topology->tag + " test.exe");
    EXPECT_TRUE(waitFor([&] {
        const auto g = plumbing::groupOf(program);
        return g && g->find(names.group) == std::string::npos;
    }, 10s)) << engineLog();
    const long long out = monotonicNowMs();
    EXPECT_TRUE(waitFor([&] { return monotonicNowMs() > out + 2500; }));
    EXPECT_TRUE(allFrom(seen, out, "10.200.1.1")) << engineLog();
    EXPECT_EQ(reportedLine(program), "");
}

// A counted program is moved at once; what it opens before the client's verdict waits in
// the relay: through the line after a yes, straight out after a no.
TEST_F(RoutingInNamespaces, ACountedProgramsFirstConnectionWaitsForTheVerdict) {
    startEngine(0, "", routedName + " test.exe");
    sendLines({"10.200.1.2"});
    const struct {
        const char* verdict;
        const char* from;
    } cases[] = {{"true", "10.200.2.1"}, {"false", "10.200.1.1"}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        const fs::path seen = folder / ("seen" + std::to_string(round++) + ".txt");
        const pid_t program = spawn({routedFile.string(), "--wait-group", names.group, "tcp", kFar, kTcpPort}, seen.string());
        programs.push_back(program);
        auto answer = [&] {
            std::ifstream in(seen);
            std::string line;
            std::getline(in, line);
            return line;
        };
        std::optional<Datagram> question;
        ASSERT_TRUE(waitFor([&] {
            question = notice.receive(100);
            return question && parse(question->data)["state"].asInt() == 7;
        })) << engineLog();
        // In its group before the verdict; it connects at once and its connection waits.
        ASSERT_TRUE(waitFor([&] {
            const auto g = plumbing::groupOf(program);
            return g && g->find(names.group) != std::string::npos;
        }, 10s)) << engineLog();
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(answer(), "") << "answered before the verdict";
        EXPECT_EQ(reportedLine(program), "");  // not reported before the verdict either
        notice.sendTo(question->fromPort, c.verdict);
        EXPECT_TRUE(waitFor([&] { return hostOf(answer()) == c.from; }, 20s)) << answer() << "\n" << engineLog();
    }
}

// An ordinary user, as the desktop runs the engine.
constexpr uid_t kNobody = 65534;

// A line of /proc/<pid>/status, without its name ("" when missing).
std::string statusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            const auto value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return {};
}

TEST_F(RoutingInNamespaces, WithoutRightsTheContractGoesOnAndState4NamesTheCause) {
    fs::permissions(g_topology->scratch, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                             fs::perms::group_read | fs::perms::others_read);
    useUser(kNobody, "");
    const auto before = [&] {
        std::string left;
        return nothingLeft(&left);
    }();
    ASSERT_TRUE(before);
    UdpEndpoint free;
    ASSERT_TRUE(free.bindLoopback(0));
    enginePort = free.localPort();
    free.close();
    engine = spawn(as(kNobody, "", {engineFile.string(), "-app", routedName + " test.exe",
                                    "-getnotice=" + std::to_string(enginePort),
                                    "-notice=" + std::to_string(notice.localPort()), "-idle=0"}),
                   (folder / "engine.out").string());
    const auto ready = notice.receive(15000);
    ASSERT_TRUE(ready);
    EXPECT_EQ(parse(ready->data)["state"].asInt(), 2);
    const auto failure = notice.receive(5000);
    ASSERT_TRUE(failure);
    const Json::Value v = parse(failure->data);
    EXPECT_EQ(v["state"].asInt(), 4);
    EXPECT_EQ(v["cause"].asString(), "rights");
    // Still the whole contract: lines in, reports out.
    sendLines({"10.200.1.2"});
    EXPECT_TRUE(query().isObject());
    EXPECT_NE(engineLog().find("routing unavailable"), std::string::npos);
    std::string left;
    EXPECT_TRUE(nothingLeft(&left)) << left;
}

TEST_F(RoutingInNamespaces, OrdinaryUserWithGrantedRightsRoutesAndStopsIt) {
    fs::permissions(g_topology->scratch, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                             fs::perms::group_read | fs::perms::others_read);
    // The folder stays root's and closed to others, as an installation is.
    ASSERT_EQ(runWait({GRANT_RIGHTS, engineFile.string()}), 0);
    const fs::path tree = delegate(kNobody);
    startEngine(kNobody, (tree / "eng").string());
    sendLines({"10.200.1.2"});
    EXPECT_EQ(hostOf(runOutput(as(kNobody, (tree / "app").string(),
                                  {routedFile.string(), "--wait-group", names.group, "tcp", kFar, kTcpPort}),
                               folder)),
              "10.200.2.1")
        << engineLog();
    // Its groups are under its own, inside the user's tree.
    EXPECT_TRUE(fs::is_directory(groupDir)) << groupDir;
    // The rights as the kernel shows them: the engine (contract, relay, every parser) holds
    // none and can gain none; its one child, the warden, holds CAP_NET_ADMIN (bit 12) alone.
    for (const char* set : {"CapEff", "CapPrm", "CapAmb", "CapInh"}) {
        EXPECT_EQ(statusField(engine, set), "0000000000000000") << set;
    }
    EXPECT_EQ(statusField(engine, "NoNewPrivs"), "1");
    std::vector<pid_t> children;
    {
        std::ifstream in("/proc/" + std::to_string(engine) + "/task/" + std::to_string(engine) + "/children");
        for (pid_t child; in >> child;) children.push_back(child);
    }
    ASSERT_EQ(children.size(), 1u) << engineLog();
    const pid_t warden = children.front();
    EXPECT_EQ(statusField(warden, "CapEff"), "0000000000001000");
    EXPECT_EQ(statusField(warden, "CapPrm"), "0000000000001000");
    EXPECT_EQ(statusField(warden, "CapAmb"), "0000000000000000");
    EXPECT_EQ(statusField(warden, "NoNewPrivs"), "1");
    EXPECT_EQ(statusField(warden, "Uid").substr(0, 5), "65534");

    // A program of the user's outside the user's tree (a tty or remote session's scope,
    // root's here) stays where it is; the client hears it once.
    const pid_t outside = spawn(as(kNobody, "", {routedFile.string(), "tcp-loop", kFar, kTcpPort, "200",
                                                 (folder / "outside").string()}));
    programs.push_back(outside);
    std::optional<Datagram> told;
    EXPECT_TRUE(waitFor([&] {
        told = notice.receive(100);
        return told && parse(told->data)["state"].asInt() == 4;
    }, 10s)) << engineLog();
    if (told) {
        EXPECT_EQ(parse(told->data)["cause"].asString(), "rights");
    }
    EXPECT_EQ(plumbing::groupOf(outside), "/");
    EXPECT_NE(engineLog().find("outside this user's own groups"), std::string::npos);
    // Its traffic does not go through a line, and the report does not say it does.
    const Json::Value notMoved = reportEntry(outside);
    EXPECT_EQ(notMoved["Pid"].asInt(), outside) << notMoved;
    EXPECT_FALSE(notMoved.isMember("Ip") || notMoved.isMember("City") || notMoved.isMember("Isp")) << notMoved;

    // The user's own "stop" ends an engine that holds more rights than the user, and undoes its routing.
    runWait(as(kNobody, "", {engineFile.string(), "stop"}));  // its exit code is the sanitizers' too; the effect counts
    EXPECT_TRUE(waitFor([&] { return waitpid(engine, nullptr, WNOHANG) == engine; }, 5s));
    engine = -1;
    // The warden ends with it, after undoing.
    EXPECT_TRUE(waitFor([&] { return kill(warden, 0) != 0; }, 5s));
    std::string left;
    EXPECT_TRUE(nothingLeft(&left)) << left;
    EXPECT_EQ(runWait({REVOKE_RIGHTS, engineFile.string()}), 0);
}

// Numeric users without accounts, as delegation needs no more.
constexpr uid_t kUser = 64100, kOtherUser = 64200, kSecondUser = 64101;

std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (const std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Everything a cleanup could touch: this namespace's tables, rules and IPv4 routes (the engine
// makes no IPv6 route, and the kernel adds and drops the links' IPv6 link-local routes on a
// clock of its own), the groups (with their processes) below the given roots, and the files
// of a state folder.
std::string systemState(const std::vector<fs::path>& groupRoots, const fs::path& stateFolder) {
    std::string out = commandOutput("nft list ruleset") + commandOutput("ip rule") + commandOutput("ip -4 route show table all");
    for (const auto& root : groupRoots) {
        std::vector<std::string> lines;
        std::error_code ec;
        lines.push_back(root.string() + ": " + commandOutput("cat '" + (root / "cgroup.procs").string() + "' 2>&1"));
        for (auto d = fs::recursive_directory_iterator(root, ec); !ec && d != fs::recursive_directory_iterator(); d.increment(ec)) {
            if (d->is_directory() && !d->is_symlink())
                lines.push_back(d->path().string() + ": " + commandOutput("cat '" + (d->path() / "cgroup.procs").string() + "'"));
        }
        std::sort(lines.begin(), lines.end());
        for (const auto& l : lines) out += l + "\n";
    }
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(stateFolder, ec)) {
        if (f.path().extension() == ".log" || f.path().extension() == ".lock") continue;
        std::ifstream in(f.path());
        out += f.path().string() + (f.is_symlink() ? " -> " + fs::read_symlink(f.path()).string() : "") + ": " +
               std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) + "\n";
    }
    return out;
}

// A user can rewrite the undo record after killing their own engine; "stop" (holding the
// engine's rights) must then act on nothing that engine would not have made.
TEST_F(RoutingInNamespaces, ForgedRecordsAreLeftAloneWithEverythingTheyName) {
    fs::permissions(g_topology->scratch, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                             fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(runWait({GRANT_RIGHTS, engineFile.string()}), 0);
    const fs::path tree = delegate(kUser);
    useUser(kUser, (tree / "eng").string());
    const std::string tag = g_topology->tag;

    // What a forged record points at: a table that is not the engine's, a group and a process of another user.
    const std::string victimTable = "nvvictim" + tag;
    ASSERT_EQ(plumbing::runNft("add table inet " + victimTable + "\n"), "");
    const fs::path victimGroup = fs::path(mount) / ("nvvictim" + tag);
    fs::create_directory(victimGroup);
    delegations.insert(delegations.begin(), victimGroup);
    const pid_t victim = spawn(as(kOtherUser, victimGroup.string(), {"/bin/sleep", "120"}));
    programs.push_back(victim);
    ASSERT_TRUE(waitFor([&] { return plumbing::groupOf(victim) == "/nvvictim" + tag; }, 5s));
    const auto victimStart = plumbing::startTicksOf(victim);
    ASSERT_TRUE(victimStart);
    // The engine's own group as a killed engine left it, holding a process of another user.
    const fs::path stray = fs::path(groupDir) / "p1-1";
    fs::create_directories(stray);
    ASSERT_EQ(chown(groupDir.c_str(), kUser, kUser), 0);
    const pid_t strayVictim = spawn(as(kOtherUser, stray.string(), {"/bin/sleep", "120"}));
    programs.push_back(strayVictim);
    ASSERT_TRUE(waitFor([&] { return plumbing::groupOf(strayVictim) && plumbing::groupOf(strayVictim)->ends_with("/p1-1"); }, 5s));
    const fs::path link = g_topology->scratch / ("lnk" + tag);
    fs::create_directory_symlink(victimGroup, link);

    const fs::path stateFolder = runtimeOf(kUser) / "kestrune";
    fs::create_directory(stateFolder);
    fs::permissions(stateFolder, fs::perms::owner_all);
    ASSERT_EQ(chown(stateFolder.c_str(), kUser, kUser), 0);
    const std::string recordFile = stateBase.string() + ".state";
    const std::string app = (tree / "app").string().substr(mount.size());
    const std::string ownRule = "\"mark\": " + std::to_string(names.mark) + ", \"routeTable\": " +
                                std::to_string(names.routeTable) + ", \"priority\": " + std::to_string(names.priority);
    // A process gone since (so only the group it names is judged).
    constexpr pid_t kNoSuchPid = 4194000;
    ASSERT_NE(kill(kNoSuchPid, 0), 0);
    auto movedOf = [](pid_t pid, std::uint64_t start, const std::string& from) {
        return "\"moved\": {\"" + std::to_string(pid) + "\": {\"start\": " + std::to_string(start) + ", \"from\": \"" + from +
               "\", \"program\": \"p1-1\"}}";
    };
    const struct {
        const char* what;
        std::string record;
        uid_t owner;
        bool linked;  // the record itself is a link to a file elsewhere
    } cases[] = {
        {"a foreign table", "{\"table\": \"" + victimTable + "\", " + ownRule + "}", kUser, false},
        {"a foreign table with a command in it", "{\"table\": \"x\\ndelete table inet " + victimTable + "\"}", kUser, false},
        {"a foreign policy rule", "{\"mark\": 1, \"routeTable\": 254, \"priority\": 0}", kUser, false},
        {"'..' in the group", "{\"group\": \"" + groupDir + "/../../../nvvictim" + tag + "\"}", kUser, false},
        {"a link as the group", "{\"group\": \"" + link.string() + "\"}", kUser, false},
        {"another user's group of the engine's name", "{\"group\": \"" + victimGroup.string() + "/" + names.group + "\"}", kUser, false},
        {"another user's group kept", "{\"group\": \"" + groupDir + "\", \"kept\": [\"" + victimGroup.string() + "/" + names.group + "\"]}", kUser, false},
        {"a link as a kept group", "{\"kept\": [\"" + link.string() + "\"]}", kUser, false},
        {"'..' in an original group", "{\"group\": \"" + groupDir + "\", " + movedOf(kNoSuchPid, 1, app + "/../../nvvictim" + tag) + "}", kUser, false},
        {"another user's original group", "{\"group\": \"" + groupDir + "\", " + movedOf(kNoSuchPid, 1, "/nvvictim" + tag) + "}", kUser, false},
        {"a pid of another user", "{\"group\": \"" + groupDir + "\", " + movedOf(victim, *victimStart, app) + "}", kUser, false},
        {"a record of another uid", "{\"group\": \"" + groupDir + "\", \"table\": \"" + names.table + "\", " + ownRule + "}", kOtherUser, false},
        {"a link as the record", "{\"group\": \"" + groupDir + "\", \"table\": \"" + names.table + "\"}", kUser, true},
    };
    const std::vector<fs::path> roots{tree, victimGroup};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(recordFile);
        const fs::path target = c.linked ? g_topology->scratch / ("elsewhere" + tag) : fs::path(recordFile);
        std::ofstream(target, std::ios::trunc) << c.record;
        ASSERT_EQ(chown(target.c_str(), c.owner, c.owner), 0);
        if (c.linked) fs::create_symlink(target, recordFile);
        const std::string before = systemState(roots, stateFolder);
        auto refusals = [&] {
            const std::string log = engineLog();
            std::size_t count = 0;
            for (auto at = log.find("nothing undone"); at != std::string::npos; at = log.find("nothing undone", at + 1)) ++count;
            return count;
        };
        const std::size_t refusedBefore = refusals();
        runWait(as(kUser, "", {engineFile.string(), "stop"}));
        EXPECT_EQ(systemState(roots, stateFolder), before) << engineLog();
        EXPECT_EQ(refusals(), refusedBefore + 1) << engineLog();  // refused, and said so
        EXPECT_TRUE(plumbing::tableExists(victimTable));
        EXPECT_EQ(plumbing::groupOf(victim), "/nvvictim" + tag);
        EXPECT_TRUE(fs::is_directory(groupDir));
    }
    // What the engine really made still goes with a record of its own: the checks are not
    // what keeps a cleanup from working.
    stopProcess(programs.back(), SIGKILL);
    programs.pop_back();
    ASSERT_TRUE(waitFor([&] { return plumbing::processesIn(stray.string()).empty(); }, 5s));
    fs::remove(recordFile);
    std::ofstream(recordFile) << "{\"group\": \"" << groupDir << "\"}";
    ASSERT_EQ(chown(recordFile.c_str(), kUser, kUser), 0);
    runWait(as(kUser, "", {engineFile.string(), "stop"}));
    EXPECT_FALSE(fs::exists(groupDir)) << engineLog();
    EXPECT_TRUE(plumbing::tableExists(victimTable));
    plumbing::deleteTable(victimTable);
    EXPECT_EQ(runWait({REVOKE_RIGHTS, engineFile.string()}), 0);
}

// A second engine of the same user and folder (another client on other ports) must not
// undo the first one's live routing.
TEST_F(RoutingInNamespaces, ASecondEngineLeavesALiveOnesRoutingAlone) {
    fs::permissions(g_topology->scratch, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                             fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(runWait({GRANT_RIGHTS, engineFile.string()}), 0);
    const fs::path tree = delegate(kUser);
    startEngine(kUser, (tree / "eng").string());
    sendLines({"10.200.1.2"});
    const pid_t program = spawn(as(kUser, (tree / "app").string(),
                                   {routedFile.string(), "tcp-loop", kFar, kTcpPort, "200", (folder / "seen").string()}));
    programs.push_back(program);
    auto routed = [&] {
        const auto g = plumbing::groupOf(program);
        return g && g->find(names.group) != std::string::npos;
    };
    ASSERT_TRUE(waitFor(routed)) << engineLog();
    const std::string before = systemState({tree}, runtimeOf(kUser) / "kestrune");

    UdpEndpoint notice2, free;
    ASSERT_TRUE(notice2.bindLoopback(0));
    ASSERT_TRUE(free.bindLoopback(0));
    const std::uint16_t port2 = free.localPort();
    free.close();
    std::vector<std::string> argv = engineArgv();
    for (auto& a : argv) {
        if (a.rfind("-notice=", 0) == 0) a = "-notice=" + std::to_string(notice2.localPort());
        if (a.rfind("-getnotice=", 0) == 0) a = "-getnotice=" + std::to_string(port2);
    }
    pid_t second = spawn(as(kUser, (tree / "eng").string(), argv));
    const auto ready = notice2.receive(15000);
    ASSERT_TRUE(ready);
    EXPECT_EQ(parse(ready->data)["state"].asInt(), 2);
    const auto refused = notice2.receive(8000);
    ASSERT_TRUE(refused);
    EXPECT_EQ(parse(refused->data)["state"].asInt(), 4);
    EXPECT_TRUE(routed());
    EXPECT_TRUE(plumbing::tableExists(names.table));
    EXPECT_TRUE(plumbing::policyRuleExists(names.mark, names.routeTable));
    stopProcess(second);
    EXPECT_EQ(systemState({tree}, runtimeOf(kUser) / "kestrune"), before) << engineLog();
    EXPECT_TRUE(routed());
    EXPECT_EQ(runWait({REVOKE_RIGHTS, engineFile.string()}), 0);
}

// Two desktop users run the engine of one installation, each on ports of its own: each routes
// its own programs and neither touches the other's routing.
TEST_F(RoutingInNamespaces, TwoUsersOfOneFolderRouteApart) {
    fs::permissions(g_topology->scratch, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                             fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(runWait({GRANT_RIGHTS, engineFile.string()}), 0);
    const fs::path tree1 = delegate(kUser), tree2 = delegate(kSecondUser);

    // The second user's engine, by hand.
    useUser(kSecondUser, (tree2 / "eng").string());
    const plumbing::InstanceNames names2 = names;
    const std::string group2 = groupDir;
    UdpEndpoint notice2, client2;
    ASSERT_TRUE(notice2.bindLoopback(0));
    UdpEndpoint free;
    ASSERT_TRUE(free.bindLoopback(0));
    const std::uint16_t port2 = free.localPort();
    free.close();
    std::vector<std::string> argv = engineArgv();
    for (auto& a : argv) {
        if (a.rfind("-notice=", 0) == 0) a = "-notice=" + std::to_string(notice2.localPort());
        if (a.rfind("-getnotice=", 0) == 0) a = "-getnotice=" + std::to_string(port2);
    }
    pid_t second = spawn(as(kSecondUser, (tree2 / "eng").string(), argv), (folder / "engine2.out").string());
    const auto ready = notice2.receive(15000);
    ASSERT_TRUE(ready);
    ASSERT_EQ(parse(ready->data)["state"].asInt(), 2);
    client2.sendTo(port2, command(6, "[{\"ip\":\"10.200.1.3\",\"port\":\"1080\",\"city\":\"c\",\"isp\":\"t\"}]"));

    startEngine(kUser, (tree1 / "eng").string());
    sendLines({"10.200.1.2"});
    EXPECT_NE(names.table, names2.table);
    EXPECT_NE(names.mark, names2.mark);

    auto askAs = [&](uid_t uid, const fs::path& tree, const std::string& group) {
        return hostOf(runOutput(as(uid, (tree / "app").string(), {routedFile.string(), "--wait-group", group, "tcp", kFar, kTcpPort}),
                                folder));
    };
    EXPECT_EQ(askAs(kUser, tree1, names.group), "10.200.2.1") << engineLog();
    EXPECT_EQ(askAs(kSecondUser, tree2, names2.group), "10.200.2.3");

    // The first user's stop ends only the first user's engine and routing.
    runWait(as(kUser, "", {engineFile.string(), "stop"}));
    EXPECT_TRUE(waitFor([&] { return waitpid(engine, nullptr, WNOHANG) == engine; }, 5s));
    engine = -1;
    std::string left;
    EXPECT_TRUE(nothingLeft(&left)) << left;
    EXPECT_EQ(waitpid(second, nullptr, WNOHANG), 0) << "the other user's engine ended";
    EXPECT_TRUE(plumbing::tableExists(names2.table));
    EXPECT_TRUE(plumbing::policyRuleExists(names2.mark, names2.routeTable));
    EXPECT_TRUE(fs::is_directory(group2));
    EXPECT_EQ(askAs(kSecondUser, tree2, names2.group), "10.200.2.3");
    stopProcess(second);
    EXPECT_FALSE(plumbing::tableExists(names2.table));
    EXPECT_EQ(runWait({REVOKE_RIGHTS, engineFile.string()}), 0);
}

// The package's removal ends every user's engine of that file and removes their tables and
// rules by name; a record a user could have written is never read.
TEST_F(RoutingInNamespaces, RevokingEndsEveryUsersEngineAndRemovesTheirRoutingByName) {
    fs::permissions(g_topology->scratch, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                             fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(runWait({GRANT_RIGHTS, engineFile.string()}), 0);
    const fs::path tree1 = delegate(kUser), tree2 = delegate(kSecondUser);
    const std::string victimTable = "nvvictim" + g_topology->tag;
    ASSERT_EQ(plumbing::runNft("add table inet " + victimTable + "\n"), "");

    // The second user's engine, killed: its table and rule stay behind.
    startEngine(kSecondUser, (tree2 / "eng").string());
    const plumbing::InstanceNames killed = names;
    ASSERT_TRUE(plumbing::tableExists(killed.table)) << engineLog();
    stopProcess(engine, SIGKILL);
    // ... and a record of that user's naming another table.
    std::ofstream(stateBase.string() + ".state", std::ios::trunc) << "{\"table\": \"" << victimTable << "\"}";
    ASSERT_EQ(chown((stateBase.string() + ".state").c_str(), kSecondUser, kSecondUser), 0);

    // The first user's engine runs.
    startEngine(kUser, (tree1 / "eng").string());
    ASSERT_TRUE(plumbing::tableExists(names.table));

    EXPECT_EQ(runWait({REVOKE_RIGHTS, engineFile.string()}), 0);
    EXPECT_TRUE(waitFor([&] { return waitpid(engine, nullptr, WNOHANG) == engine; }, 10s));
    engine = -1;
    for (const auto& n : {names, killed}) {
        EXPECT_FALSE(plumbing::tableExists(n.table)) << n.table;
        EXPECT_FALSE(plumbing::policyRuleExists(n.mark, n.routeTable)) << n.table;
    }
    EXPECT_TRUE(plumbing::tableExists(victimTable));
    plumbing::deleteTable(victimTable);
    EXPECT_EQ(commandOutput("getcap " + engineFile.string()), "");
}

TEST(GrantRights, RefusesAFileOthersCouldReplace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char pattern[] = "/tmp/kestrune-rights-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    fs::copy_file("/bin/true", dir / "Kestrune");
    fs::permissions(dir, fs::perms::all);  // anyone may swap the file
    EXPECT_NE(runWait({GRANT_RIGHTS, (dir / "Kestrune").string()}), 0);
    EXPECT_NE(runWait({GRANT_RIGHTS, (dir / "missing").string()}), 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace norvela::proxyengine
