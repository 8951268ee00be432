// A test program for the namespace tests: echo servers that answer with the source they
// saw, and clients that print the answer, so a test can tell which address a flow left from.
//   probe serve TCPPORT UDPPORT
//   probe [--wait-group TEXT] tcp IP PORT | udp IP PORT | tcp-loop IP PORT MS FILE | spawn PATH ARGS...
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

sockaddr_in endpoint(const char* ip, const char* port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

std::string text(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

void timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int serve(int tcpPort, int udpPort) {
    std::thread([udpPort] {
        const int u = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(udpPort));
        if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
        char buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
            const std::string reply = text(from) + "\n";
            sendto(u, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }).detach();
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(tcpPort));
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 512) != 0) return 3;
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int c = accept(l, reinterpret_cast<sockaddr*>(&from), &len);
        if (c < 0) continue;
        std::thread([c, from] {
            timeouts(c, 5);
            char buf[64];
            if (recv(c, buf, sizeof buf, 0) > 0) {
                const std::string reply = text(from) + "\n";
                send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            close(c);
        }).detach();
    }
}

std::string tcpAsk(const char* ip, const char* port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    timeouts(s, 5);
    const sockaddr_in a = endpoint(ip, port);
    std::string out = "fail";
    if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && send(s, "x", 1, MSG_NOSIGNAL) == 1) {
        char buf[128];
        const ssize_t n = recv(s, buf, sizeof buf - 1, 0);
        if (n > 0) out.assign(buf, static_cast<size_t>(n));
        while (!out.empty() && out.back() == '\n') out.pop_back();
    }
    close(s);
    return out;
}

std::string udpAsk(const char* ip, const char* port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    timeouts(s, 2);
    const sockaddr_in a = endpoint(ip, port);
    std::string out = "fail";
    connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    for (int attempt = 0; attempt < 3 && out == "fail"; ++attempt) {  // the first may wait for the association
        send(s, "x", 1, 0);
        char buf[128];
        const ssize_t n = recv(s, buf, sizeof buf - 1, 0);
        if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    close(s);
    return out;
}

bool inGroup(const std::string& part) {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) == 0 && line.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    if (argc > 3 && std::strcmp(argv[1], "--wait-group") == 0) {
        // A socket keeps the group its process had when it was made: wait to be routed first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!inGroup(argv[2])) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::puts("not routed");
                return 4;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        i = 3;
    }
    if (argc - i < 1) return 2;
    const std::string mode = argv[i];
    if (mode == "serve" && argc - i == 3) return serve(std::atoi(argv[i + 1]), std::atoi(argv[i + 2]));
    if (mode == "tcp" && argc - i == 3) {
        std::printf("%s\n", tcpAsk(argv[i + 1], argv[i + 2]).c_str());
        return 0;
    }
    if (mode == "udp" && argc - i == 3) {
        std::printf("%s\n", udpAsk(argv[i + 1], argv[i + 2]).c_str());
        return 0;
    }
    if (mode == "tcp-loop" && argc - i == 5) {
        for (;;) {
            const std::string got = tcpAsk(argv[i + 1], argv[i + 2]);
            std::ofstream(argv[i + 4], std::ios::app) << got << "\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[i + 3])));
        }
    }
    if (mode == "spawn" && argc - i >= 2) {
        const pid_t child = fork();
        if (child == 0) {
            execv(argv[i + 1], argv + i + 1);
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    return 2;
}
