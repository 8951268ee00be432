// Where the engine learns which processes run: a snapshot of this user's
// processes. The /proc reader is the real one; tests hand in fixed lists.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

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
    // Those of the pids that are processes of this user, as a snapshot would show them.
    virtual std::vector<ProcessInfo> describe(const std::vector<int>& pids);
};

// Reads /proc (or another root, for tests) and keeps only processes of this user. The
// executable and command-line names of a process are read once and kept while its pid,
// start time and task name stay the same (the task name changes with every exec), so a
// snapshot costs one small read per process.
class ProcProcessSource : public ProcessSource {
public:
    explicit ProcProcessSource(std::string procRoot = "/proc");
    std::vector<ProcessInfo> snapshot() override;
    std::vector<int> pids() override;
    std::vector<ProcessInfo> describe(const std::vector<int>& pids) override;

private:
    struct Names {
        bool seen = false;
        std::uint64_t startTicks = 0;
        std::string comm, exeName, argv0Name;
    };
    std::optional<ProcessInfo> readProcess(int rootFd, const char* pid, uid_t me);

    std::string m_procRoot;
    std::mutex m_namesLock;  // guards m_names
    std::map<int, Names> m_names;  // by pid
};

// Whether some socket is bound to UDP port on 127.0.0.1 or a wildcard address, from
// /proc/net/udp and udp6; nullopt when that cannot be read.
std::optional<bool> udpPortBound(std::uint16_t port);

}  // namespace norvela::proxyengine
