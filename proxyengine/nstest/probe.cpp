// A test program for the namespace tests: echo servers that answer with the source they
// saw, and clients that print the answer, so a test can tell which address a flow left from.
//   probe serve TCPPORT UDPPORT
//   probe [--wait-group TEXT] tcp IP PORT | udp IP PORT | tcp-loop IP PORT MS FILE | spawn PATH ARGS...
//   probe keep-udp IP TCPPORT UDPPORT MS FILE
//       every MS: a datagram on one UDP socket kept for the whole run, and a new TCP connection;
//       appends "<monotonic ms> udp|tcp <answer>" for each (the answer is the source the far side saw)
//   probe dns IP PORT                    a resolver (UDP and TCP) whose answer to any A question is
//                                        the asker's address and, as a second A record, 0.0.<port>
//   probe [--wait-group TEXT] lookup IP PORT NAME udp|tcp   prints the two records ("ADDRESS PORT") or "fail"
// and for the routing benchmark:
//   probe sink PORT                      TCP server that reads and drops everything
//   probe send IP PORT MB [SOCKSIP]      sends MB megabytes, prints MB/s (through SOCKS5 SOCKSIP:1080 if given)
//   probe udp-rtt IP PORT N [SOCKSIP]    N round trips to the UDP echo, prints the median in microseconds
//   probe conn-rate IP PORT N [SOCKSIP]  N short flows one after another, prints flows per second
//   probe udp-first IP PORT N [SOCKSIP]  N fresh UDP sockets' first round trip (association made
//                                        too), prints the median in microseconds
//   probe hold IP PORT N                 opens N TCP connections, prints "held", waits for its end
// and for a line that never answers a request:
//   probe socks-silent IP PORT           SOCKS5 server that answers the greeting (no authentication) and
//                                        then reads requests and answers none
#include <algorithm>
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
#include <time.h>
#include <unistd.h>
#include <vector>
#include <sys/resource.h>

namespace {

sockaddr_in endpoint(const char* ip, const char* port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// An IPv4 or IPv6 address ("10.200.2.2", "fd00:200:2::2") and port.
sockaddr_storage anyEndpoint(const char* ip, const char* port, socklen_t* length) {
    sockaddr_storage out{};
    if (std::strchr(ip, ':')) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(std::atoi(port)));
        inet_pton(AF_INET6, ip, &a->sin6_addr);
        *length = sizeof *a;
    } else {
        *reinterpret_cast<sockaddr_in*>(&out) = endpoint(ip, port);
        *length = sizeof(sockaddr_in);
    }
    return out;
}

// "[address]:port" of an IPv6 peer.
std::string text6(const sockaddr_in6& a) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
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

// A TCP listener on every address at the port; -1 when it cannot listen.
int listenOn(int port, int backlog) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, backlog) != 0) return -1;
    return l;
}

// The IPv6 half of serve, where the namespace has IPv6.
void serve6(int tcpPort, int udpPort) {
    const int u = socket(AF_INET6, SOCK_DGRAM, 0), l = socket(AF_INET6, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(u, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(udpPort));
    if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::thread([u] {
            char buf[2048];
            for (;;) {
                sockaddr_in6 from{};
                socklen_t len = sizeof from;
                if (recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
                const std::string reply = text6(from) + "\n";
                sendto(u, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }).detach();
    }
    a.sin6_port = htons(static_cast<uint16_t>(tcpPort));
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 512) != 0) return;
    std::thread([l] {
        for (;;) {
            sockaddr_in6 from{};
            socklen_t len = sizeof from;
            const int c = accept(l, reinterpret_cast<sockaddr*>(&from), &len);
            if (c < 0) continue;
            std::thread([c, from] {
                timeouts(c, 5);
                char buf[64];
                if (recv(c, buf, sizeof buf, 0) > 0) {
                    const std::string reply = text6(from) + "\n";
                    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
                close(c);
            }).detach();
        }
    }).detach();
}

int serve(int tcpPort, int udpPort) {
    serve6(tcpPort, udpPort);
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
    const int l = listenOn(tcpPort, 512);
    if (l < 0) return 3;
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
    socklen_t length = 0;
    const sockaddr_storage a = anyEndpoint(ip, port, &length);
    const int s = socket(a.ss_family, SOCK_STREAM, 0);
    timeouts(s, 15);  // generous: a loaded machine, a sanitizer build
    std::string out = "fail";
    if (connect(s, reinterpret_cast<const sockaddr*>(&a), length) == 0 && send(s, "x", 1, MSG_NOSIGNAL) == 1) {
        char buf[128];
        const ssize_t n = recv(s, buf, sizeof buf - 1, 0);
        if (n > 0) out.assign(buf, static_cast<size_t>(n));
        while (!out.empty() && out.back() == '\n') out.pop_back();
    }
    close(s);
    return out;
}

std::string udpAsk(const char* ip, const char* port) {
    socklen_t length = 0;
    const sockaddr_storage a = anyEndpoint(ip, port, &length);
    const int s = socket(a.ss_family, SOCK_DGRAM, 0);
    timeouts(s, 2);
    std::string out = "fail";
    connect(s, reinterpret_cast<const sockaddr*>(&a), length);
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

int connectTo(const sockaddr_in& a) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool readAll(int s, unsigned char* buf, size_t n) {
    for (size_t got = 0; got < n;) {
        const ssize_t r = recv(s, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// A SOCKS5 (no authentication) request on a fresh connection to the line; the reply's
// bound address comes back in bound.
int socksOpen(const char* line, unsigned char command, const sockaddr_in& target, sockaddr_in* bound) {
    const int s = connectTo(endpoint(line, "1080"));
    if (s < 0) return -1;
    unsigned char hello[] = {5, 1, 0}, choice[2];
    unsigned char request[10] = {5, command, 0, 1};
    std::memcpy(request + 4, &target.sin_addr, 4);
    std::memcpy(request + 8, &target.sin_port, 2);
    unsigned char reply[10];
    if (send(s, hello, 3, 0) != 3 || !readAll(s, choice, 2) || choice[1] != 0 || send(s, request, 10, 0) != 10 ||
        !readAll(s, reply, 10) || reply[1] != 0) {
        close(s);
        return -1;
    }
    if (bound) {
        *bound = sockaddr_in{};
        bound->sin_family = AF_INET;
        std::memcpy(&bound->sin_addr, reply + 4, 4);
        std::memcpy(&bound->sin_port, reply + 8, 2);
    }
    return s;
}

int sink(int port) {
    const int l = listenOn(port, 4096);
    if (l < 0) return 3;
    for (;;) {
        const int c = accept(l, nullptr, nullptr);
        if (c < 0) continue;
        std::thread([c] {
            static thread_local char buf[1 << 16];
            while (recv(c, buf, sizeof buf, 0) > 0) {
            }
            close(c);
        }).detach();
    }
}

int sendBulk(const char* ip, const char* port, long megabytes, const char* line) {
    const sockaddr_in target = endpoint(ip, port);
    const int s = line ? socksOpen(line, 1, target, nullptr) : connectTo(target);
    if (s < 0) return 1;
    static char buf[1 << 16];
    std::memset(buf, 'b', sizeof buf);
    const long total = megabytes * 1024 * 1024;
    const auto start = std::chrono::steady_clock::now();
    for (long sent = 0; sent < total;) {
        const ssize_t n = send(s, buf, sizeof buf, 0);
        if (n <= 0) return 1;
        sent += n;
    }
    shutdown(s, SHUT_WR);
    char end;
    while (recv(s, &end, 1, 0) > 0) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f\n", static_cast<double>(megabytes) / seconds);
    close(s);
    return 0;
}

int udpRtt(const char* ip, const char* port, int count, const char* line) {
    sockaddr_in target = endpoint(ip, port);
    const int u = socket(AF_INET, SOCK_DGRAM, 0);
    timeouts(u, 2);
    int control = -1;
    sockaddr_in relay{};
    if (line) {
        control = socksOpen(line, 3, sockaddr_in{}, &relay);
        if (control < 0) return 1;
        if (relay.sin_addr.s_addr == 0) relay.sin_addr = endpoint(line, "1080").sin_addr;
        connect(u, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    } else {
        connect(u, reinterpret_cast<sockaddr*>(&target), sizeof target);
    }
    unsigned char packet[64] = {0, 0, 0, 1};
    std::memcpy(packet + 4, &target.sin_addr, 4);
    std::memcpy(packet + 8, &target.sin_port, 2);
    packet[10] = 'x';
    std::vector<double> times;
    char buf[256];
    for (int i = 0; i < count + 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (line) send(u, packet, 11, 0);
        else send(u, "x", 1, 0);
        if (recv(u, buf, sizeof buf, 0) <= 0) continue;
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (i >= 20) times.push_back(us);  // the first ones make the association
    }
    if (times.empty()) return 1;
    std::sort(times.begin(), times.end());
    std::printf("%.0f\n", times[times.size() / 2]);
    if (control >= 0) close(control);
    return 0;
}

// Short flows one after another: connect (through SOCKS5 LINE:1080 if given), ask, read the
// answer, close. Prints flows per second.
int connRate(const char* ip, const char* port, int count, const char* line) {
    const sockaddr_in target = endpoint(ip, port);
    int done = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const int s = line ? socksOpen(line, 1, target, nullptr) : connectTo(target);
        if (s < 0) continue;
        timeouts(s, 5);
        char buf[128];
        if (send(s, "x", 1, MSG_NOSIGNAL) == 1 && recv(s, buf, sizeof buf, 0) > 0) ++done;
        close(s);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (done < count * 9 / 10) return 1;
    std::printf("%.0f\n", done / seconds);
    return 0;
}

// The first round trip of a fresh UDP socket, N times: what a program waits for its first
// answer, the making of the association included (through SOCKS5 LINE:1080 if given: the
// client's own UDP ASSOCIATE). Prints the median in microseconds.
int udpFirst(const char* ip, const char* port, int count, const char* line) {
    const sockaddr_in target = endpoint(ip, port);
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int u = socket(AF_INET, SOCK_DGRAM, 0);
        timeouts(u, 2);
        int control = -1;
        unsigned char packet[64] = {0, 0, 0, 1};
        std::memcpy(packet + 4, &target.sin_addr, 4);
        std::memcpy(packet + 8, &target.sin_port, 2);
        packet[10] = 'x';
        if (line) {
            sockaddr_in relay{};
            control = socksOpen(line, 3, sockaddr_in{}, &relay);
            if (control < 0) {
                close(u);
                continue;
            }
            if (relay.sin_addr.s_addr == 0) relay.sin_addr = endpoint(line, "1080").sin_addr;
            connect(u, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
            send(u, packet, 11, 0);
        } else {
            connect(u, reinterpret_cast<const sockaddr*>(&target), sizeof target);
            send(u, "x", 1, 0);
        }
        char buf[256];
        const bool answered = recv(u, buf, sizeof buf, 0) > 0;
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (answered) times.push_back(us);
        close(u);
        if (control >= 0) close(control);
    }
    if (times.size() < static_cast<size_t>(count) * 9 / 10) return 1;
    std::sort(times.begin(), times.end());
    std::printf("%.0f\n", times[times.size() / 2]);
    return 0;
}

int hold(const char* ip, const char* port, int count) {
    std::vector<int> sockets;
    const sockaddr_in target = endpoint(ip, port);
    for (int i = 0; i < count; ++i) {
        const int s = connectTo(target);
        if (s < 0) return 1;
        sockets.push_back(s);
    }
    std::printf("held\n");
    std::fflush(stdout);
    pause();
    return 0;
}

int socksSilent(const char* ip, const char* port) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = endpoint(ip, port);
    if (bind(l, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(l, 64) != 0) return 3;
    for (;;) {
        const int c = accept(l, nullptr, nullptr);
        if (c < 0) continue;
        std::thread([c] {
            unsigned char head[2];
            if (readAll(c, head, 2) && head[0] == 5) {
                std::vector<unsigned char> methods(head[1]);
                if (readAll(c, methods.data(), methods.size())) {
                    const unsigned char choice[2] = {5, 0};
                    send(c, choice, 2, MSG_NOSIGNAL);
                    char sink[256];
                    while (recv(c, sink, sizeof sink, 0) > 0) {
                    }
                }
            }
            close(c);
        }).detach();
    }
}

long long monotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int keepUdp(const char* ip, const char* tcpPort, const char* udpPort, int every, const char* file) {
    const int u = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 500000};
    setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const sockaddr_in a = endpoint(ip, udpPort);
    connect(u, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    for (;;) {
        // Each line carries the time it was sent, so a test can tell what left after a moment.
        const long long sent = monotonicMs();
        std::string got = "fail";
        char buf[128];
        if (send(u, "x", 1, 0) == 1) {
            const ssize_t n = recv(u, buf, sizeof buf - 1, 0);
            if (n > 0) got.assign(buf, static_cast<size_t>(n));
        }
        while (!got.empty() && got.back() == '\n') got.pop_back();
        std::ofstream(file, std::ios::app) << sent << " udp " << got << "\n";
        // Late answers to earlier datagrams are not this one's.
        while (recv(u, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        const long long opened = monotonicMs();
        const std::string tcp = tcpAsk(ip, tcpPort);
        std::ofstream(file, std::ios::app) << opened << " tcp " << tcp << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(every));
    }
}

// The answer to a DNS query: its question, then two A records telling who asked (an IPv6
// asker as the last four bytes of its address).
std::string dnsAnswer(const unsigned char* query, size_t size, const sockaddr_storage& asker) {
    if (size < 12) return {};
    size_t at = 12;
    while (at < size && query[at] != 0) at += query[at] + 1u;
    at += 1 + 4;  // the root label, type and class
    if (at > size) return {};
    std::string out(reinterpret_cast<const char*>(query), at);
    out[2] = static_cast<char>(0x81);  // an answer, recursion wanted
    out[3] = static_cast<char>(0x80);  // recursion available, no error
    out[4] = 0, out[5] = 1, out[6] = 0, out[7] = 2, out[8] = out[9] = out[10] = out[11] = 0;
    auto record = [&](const unsigned char* data) {
        const unsigned char head[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
        out.append(reinterpret_cast<const char*>(head), sizeof head);
        out.append(reinterpret_cast<const char*>(data), 4);
    };
    uint16_t port = 0;
    if (asker.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(asker);
        record(reinterpret_cast<const unsigned char*>(&a.sin6_addr) + 12);
        port = ntohs(a.sin6_port);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(asker);
        record(reinterpret_cast<const unsigned char*>(&a.sin_addr));
        port = ntohs(a.sin_port);
    }
    const unsigned char portRecord[4] = {0, 0, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port)};
    record(portRecord);
    return out;
}

int dnsServe(const char* ip, const char* port) {
    socklen_t length = 0;
    const sockaddr_storage at = anyEndpoint(ip, port, &length);
    const int u = socket(at.ss_family, SOCK_DGRAM, 0);
    const int l = socket(at.ss_family, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(u, reinterpret_cast<const sockaddr*>(&at), length) != 0 ||
        bind(l, reinterpret_cast<const sockaddr*>(&at), length) != 0 || listen(l, 64) != 0)
        return 3;
    std::thread([l] {
        for (;;) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const int c = accept(l, reinterpret_cast<sockaddr*>(&from), &len);
            if (c < 0) continue;
            std::thread([c, from] {
                timeouts(c, 5);
                unsigned char head[2], query[512];
                if (readAll(c, head, 2)) {
                    const size_t size = static_cast<size_t>(head[0] << 8 | head[1]);
                    if (size <= sizeof query && readAll(c, query, size)) {
                        const std::string answer = dnsAnswer(query, size, from);
                        const unsigned char length[2] = {static_cast<unsigned char>(answer.size() >> 8),
                                                         static_cast<unsigned char>(answer.size())};
                        send(c, length, 2, MSG_NOSIGNAL);
                        send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                    }
                }
                close(c);
            }).detach();
        }
    }).detach();
    unsigned char query[512];
    for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(u, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        const std::string answer = dnsAnswer(query, static_cast<size_t>(n), from);
        if (!answer.empty()) sendto(u, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

// "ADDRESS PORT" from the two A records of an answer to query id; "" when it is not one.
std::string dnsRecords(const unsigned char* answer, size_t size, unsigned id) {
    if (size < 12 || (answer[0] << 8 | answer[1]) != static_cast<int>(id) || !(answer[2] & 0x80) || answer[7] != 2) return {};
    size_t at = 12;
    while (at < size && answer[at] != 0) at += answer[at] + 1u;
    at += 1 + 4;
    unsigned char data[2][4];
    for (auto& d : data) {
        if (at + 16 > size) return {};
        std::memcpy(d, answer + at + 12, 4);
        at += 16;
    }
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, data[0], address, sizeof address);
    return std::string(address) + " " + std::to_string(data[1][2] << 8 | data[1][3]);
}

std::string lookup(const char* ip, const char* port, const std::string& name, bool overTcp) {
    const unsigned id = static_cast<unsigned>(getpid()) & 0xffff;
    std::string query = {static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (size_t start = 0; start <= name.size();) {
        const size_t dot = std::min(name.find('.', start), name.size());
        query += static_cast<char>(dot - start);
        query += name.substr(start, dot - start);
        start = dot + 1;
    }
    query += std::string("\0\0\1\0\1", 5);
    socklen_t serverLength = 0;
    const sockaddr_storage server = anyEndpoint(ip, port, &serverLength);
    unsigned char answer[512];
    if (overTcp) {
        const int s = socket(server.ss_family, SOCK_STREAM, 0);
        timeouts(s, 10);
        std::string out = "fail";
        const std::string framed = std::string{static_cast<char>(query.size() >> 8), static_cast<char>(query.size())} + query;
        unsigned char head[2];
        if (connect(s, reinterpret_cast<const sockaddr*>(&server), serverLength) == 0 &&
            send(s, framed.data(), framed.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(framed.size()) && readAll(s, head, 2)) {
            const size_t size = static_cast<size_t>(head[0] << 8 | head[1]);
            if (size <= sizeof answer && readAll(s, answer, size)) {
                const std::string records = dnsRecords(answer, size, id);
                if (!records.empty()) out = records;
            }
        }
        close(s);
        return out;
    }
    const int s = socket(server.ss_family, SOCK_DGRAM, 0);
    timeouts(s, 2);
    connect(s, reinterpret_cast<const sockaddr*>(&server), serverLength);
    for (int attempt = 0; attempt < 3; ++attempt) {  // as a resolver does: the first may wait for the association
        send(s, query.data(), query.size(), 0);
        const ssize_t n = recv(s, answer, sizeof answer, 0);
        if (n <= 0) continue;
        const std::string records = dnsRecords(answer, static_cast<size_t>(n), id);
        if (!records.empty()) {
            close(s);
            return records;
        }
    }
    close(s);
    return "fail";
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
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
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
    if (mode == "keep-udp" && argc - i == 6)
        return keepUdp(argv[i + 1], argv[i + 2], argv[i + 3], std::atoi(argv[i + 4]), argv[i + 5]);
    if (mode == "sink" && argc - i == 2) return sink(std::atoi(argv[i + 1]));
    if (mode == "dns" && argc - i == 3) return dnsServe(argv[i + 1], argv[i + 2]);
    if (mode == "lookup" && argc - i == 5) {
        std::printf("%s\n", lookup(argv[i + 1], argv[i + 2], argv[i + 3], std::strcmp(argv[i + 4], "tcp") == 0).c_str());
        return 0;
    }
    if (mode == "send" && argc - i >= 4)
        return sendBulk(argv[i + 1], argv[i + 2], std::atol(argv[i + 3]), argc - i > 4 ? argv[i + 4] : nullptr);
    if (mode == "udp-rtt" && argc - i >= 4)
        return udpRtt(argv[i + 1], argv[i + 2], std::atoi(argv[i + 3]), argc - i > 4 ? argv[i + 4] : nullptr);
    if (mode == "conn-rate" && argc - i >= 4)
        return connRate(argv[i + 1], argv[i + 2], std::atoi(argv[i + 3]), argc - i > 4 ? argv[i + 4] : nullptr);
    if (mode == "udp-first" && argc - i >= 4)
        return udpFirst(argv[i + 1], argv[i + 2], std::atoi(argv[i + 3]), argc - i > 4 ? argv[i + 4] : nullptr);
    if (mode == "socks-silent" && argc - i == 3) return socksSilent(argv[i + 1], argv[i + 2]);
    if (mode == "hold" && argc - i == 4) return hold(argv[i + 1], argv[i + 2], std::atoi(argv[i + 3]));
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
