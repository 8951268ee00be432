// The command line of the proxy engine as the client builds it, read token by token.
// The client's text goes through the Windows command-line rules before it reaches us, so
// values arrive in odd shapes ("-app" then " test.exe", "-statistics= test.exe"); the
// reader accepts those and the plain "-key value" / "-key=value" forms alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvela::proxyengine {

inline constexpr std::uint16_t kDefaultListenPort = 10571;
inline constexpr std::uint16_t kDefaultNoticePort = 10570;
inline constexpr std::uint32_t kDefaultResolver = 0x01010101;  // 1.1.1.1

struct EngineArgs {
    bool stop = false;                          // started with the single argument "stop"
    std::vector<std::string> appNames;          // -app: executables to route
    std::vector<std::string> statisticsNames;   // -statistics: names counted toward the purchase
    bool changeIp = false;                      // -changeip (time lines)
    bool fictitious = false;                    // -fictitious (virtual MAC)
    std::string name;                           // -name
    std::string password;                       // -passwd; never logged
    int appNumb = 0;                            // -appnumb: purchased process count
    std::uint16_t listenPort = kDefaultListenPort;   // -getnotice
    std::uint16_t noticePort = kDefaultNoticePort;   // -notice
    bool single = false;                        // -Single (simulator run mode)
    bool active = true;                         // -active
    bool questioningMode = false;               // -QuestioningMode
    bool reuseIp = false;                       // -parameter
    bool test = false;                          // -test: echo the log to standard error

    // Options for development and tests; the client never passes them.
    int idleSeconds = 60;        // -idle: end when the client sent nothing for this long (0: never)
    int askTimeoutMs = 10000;    // -asktimeout: how long a count question waits for its verdict
    int scanMs = 250;            // -scan: between /proc scans for routed programs
    int udpIdleSeconds = 60;     // -udpidle: an association whose program's socket is gone ends after this silence
    bool route = true;           // -route=false: speak the contract but route nothing
    // -resolver=IPV4[:PORT]: the resolver that answers routed programs' name lookups, asked
    // through a line. The default is a public resolver every line's far side can reach.
    std::uint32_t resolverAddress = kDefaultResolver;  // host order
    std::uint16_t resolverPort = 53;

    // What the reader could not use, ready for the log (never holds a password or a stray value).
    std::vector<std::string> notes;
};

// args without the program name.
EngineArgs parseEngineArgs(const std::vector<std::string>& args);

// "a.b.c.d" or "a.b.c.d:port" as a unicast IPv4 address (not 0/8, 127/8, 224/3) and a port
// 1-65535 (53 when none is given); nullopt otherwise.
std::optional<std::pair<std::uint32_t, std::uint16_t>> parseResolver(const std::string& text);

// One line for the log; the password is hidden.
std::string describeArgs(const EngineArgs& args);

// ASCII case-insensitive equality: executable names on the client's system ignore case.
bool sameNameIgnoringCase(const std::string& a, const std::string& b);

// Overwrites, in place, every argument (argv[1..argc-1]) that holds the password or a part
// of it, so /proc/<pid>/cmdline stops showing it once the arguments are read. The kernel
// shows that memory as it is now; the bytes are zeroed, not only the pointers moved.
void scrubPassword(int argc, char** argv, const std::string& password);

}  // namespace norvela::proxyengine
