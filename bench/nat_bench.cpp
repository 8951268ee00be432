// Time and traffic of one line's NAT measurement: the project's STUN responder on 127.0.0.1
// and 127.0.0.2, Debian's danted as the line on 127.0.0.1 (no authentication), the default
// timing of the client. Loopback has no NAT, so the line is open: every test answers and
// the figure is the protocol's own cost. A NAT that filters costs each silent test its
// full transaction time on top (printed as the bound).
//   nat_bench [RUNS]
#include "nattype/line_nat.h"
#include "nattype/stun_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Sets up both ends of a SOCKS5 UDP path on loopback, then times repeated NAT classifications
// through it. The order matters: the responder must hold its ports before anything is measured,
// danted needs its configuration file before it starts, and its port is polled before the first
// run. Each run adds one value to parallel vectors, which are reduced to medians once danted has
// ended and its folder is gone.
extern char** environ;

using namespace norvela::nattype;

namespace {

// Takes the port in host byte order and tries one TCP connection to 127.0.0.1. A loopback port
// without a listener refuses at once, so a caller can poll with this while a server comes up.
bool tcpAnswers(std::uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7f000001);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Sorts its own copy, so the caller's run order stays as it was. An even count gives the upper of
// the two middle values: 20 runs pick index 10, the 11th smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number becomes 0 and is raised to 1, so the vectors below are never empty
    // and the min and max iterators can be dereferenced.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::mt19937 random(std::random_device{}());
    StunResponder responder;
    std::uint16_t stunPort = 0;
    // The responder needs two neighbouring ports on both addresses, so a random pair may be taken;
    // up to 50 pairs are tried, and stunPort stays 0 until one starts.
    for (int i = 0; i < 50 && !stunPort; ++i) {
        const auto p = static_cast<std::uint16_t>(20000 + random() % 20000);
        if (responder.start(0x7f000001, 0x7f000002, p, static_cast<std::uint16_t>(p + 1))) stunPort = p;
    }
    if (!stunPort) {
        std::fprintf(stderr, "cannot start the STUN responder\n");
        return 1;
    }
    const std::string dir = "/tmp/nat_bench." + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    const auto linePort = static_cast<std::uint16_t>(40000 + random() % 20000);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // danted reads it. The user lines are written only for root, since only root can switch users.
    // With udp.connectdst off, danted's UDP socket can also take answers from the responder's
    // other address or port.
    std::ofstream(dir + "/danted.conf") << "logoutput: " << dir << "/danted.log\n"
                                        << "internal: 127.0.0.1 port = " << linePort << "\nexternal: 127.0.0.1\n"
                                        << "socksmethod: none\nclientmethod: none\n"
                                        << (geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "")
                                        << "udp.connectdst: no\n"
                                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                        << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate udpreply }\n";
    const std::string conf = dir + "/danted.conf", pidFile = dir + "/danted.pid";
    // The array only borrows the characters of conf and pidFile, which is why both are named
    // strings that outlive the spawn.
    const char* dantedArgv[] = {"/usr/sbin/danted", "-f", conf.c_str(), "-p", pidFile.c_str(), nullptr};
    pid_t danted = -1;
    if (posix_spawn(&danted, dantedArgv[0], nullptr, nullptr, const_cast<char**>(dantedArgv), environ) != 0) {
        std::fprintf(stderr, "cannot start /usr/sbin/danted\n");
        return 1;
    }
    // Polls every 20 ms, up to 200 times, so about 4 s of sleeping at most.
    for (int i = 0; i < 200 && !tcpAnswers(linePort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const LineNatOptions options;  // the client's defaults
    std::vector<double> ms;
    std::vector<double> sent, received, requests, answers;
    NatType type = NatType::Unknown;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const NatReport r = measureLine({0x7f000001, linePort}, "", "", StunAddress{0x7f000001, stunPort}, options);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        // The last run's type is the one printed.
        type = r.type;
        ms.push_back(took.count());
        sent.push_back(static_cast<double>(r.bytesSent));
        received.push_back(static_cast<double>(r.bytesReceived));
        requests.push_back(r.requests);
        answers.push_back(r.answers);
    }
    kill(danted, SIGTERM);
    // Reaps danted before the folder holding its log and pid file is removed.
    waitpid(danted, nullptr, 0);
    std::system(("rm -rf " + dir).c_str());

    std::printf("line over loopback danted, %d runs, type %s\n", runs, natTypeText(type));
    std::printf("  time to classify: median %.2f ms (min %.2f, max %.2f; the first run waits for danted's workers)\n",
                median(ms), *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
        std::printf("  traffic (SOCKS5 control + UDP datagrams with SOCKS5 headers, no IP/UDP/TCP headers):\n"
                "    sent %.0f B, received %.0f B\n",
                median(sent), median(received));
    std::printf("  datagrams: median %.0f sent, %.0f answers received\n", median(requests), median(answers));
    std::printf("bound for a filtering NAT: + %d ms per silent test (moderate with port filtering: 2 silent tests)\n",
                options.timing.transactionMs);
    return 0;
}
