// Where the stand-in engine learns which processes run: a snapshot of this user's
// processes. The /proc reader is the real one; tests hand in fixed lists.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvela::proxyengine {

// A pid alone can be reused; with its start time it names one process.
struct ProcessKey {
    int pid = 0;
    std::uint64_t startTicks = 0;
    auto operator<=>(const ProcessKey&) const = default;
};

struct ProcessInfo {
    int pid = 0;
    int ppid = 0;
    std::uint64_t startTicks = 0;  // start time in clock ticks since boot; orders processes by age
    std::string exeName;           // file name of the executable ("" when it cannot be read)
    std::string argv0Name;         // file name of the first command-line word ('/' or '\' separated)
    std::string comm;              // kernel task name, cut to 15 bytes

    ProcessKey key() const { return {pid, startTicks}; }
    // The name shown for a process no configured name matched.
    const std::string& displayName() const;
};

class ProcessSource {
public:
    virtual ~ProcessSource() = default;
    virtual std::vector<ProcessInfo> snapshot() = 0;
    // The pids that exist now, of any user, in no order: much cheaper than a snapshot, so a
    // caller can tell whether a new process appeared before it pays for one.
    virtual std::vector<int> pids();
};

// Reads /proc (or another root, for tests) and keeps only processes of this user.
class ProcProcessSource : public ProcessSource {
public:
    explicit ProcProcessSource(std::string procRoot = "/proc");
    std::vector<ProcessInfo> snapshot() override;
    std::vector<int> pids() override;

private:
    std::string m_procRoot;
};

// Whether some socket is bound to UDP port on 127.0.0.1 or a wildcard address, from
// /proc/net/udp and udp6; nullopt when that cannot be read.
std::optional<bool> udpPortBound(std::uint16_t port);

}  // namespace norvela::proxyengine
