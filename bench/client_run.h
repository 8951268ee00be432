// Shared by the UI and soak benchmarks: one signed-in run of the real client against the
// development service, in a temporary program folder, and what /proc says about its tree.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvela::bench {

// One process as /proc shows it.
struct ProcInfo {
    int pid = 0;
    int parent = 0;
    std::string name;       // the kernel's task name
    std::uint64_t cpuTicks = 0;  // utime + stime
    int threads = 0;
    int fds = 0;
    long rssKb = 0;  // VmRSS
    // From smaps_rollup, read when asked (pssKb -1 when unreadable). PSS is the sum of the
    // three kinds: anonymous (heap, stacks, relocated library pages: dropping file pages
    // cannot shrink it), file pages (code, read-only data, fonts) and shared memory (the X
    // server's image buffers). Private_Dirty is what the process alone wrote; SwapPss what
    // of its memory is in swap, counted like PSS.
    long pssKb = 0;
    long pssAnonKb = 0;
    long pssFileKb = 0;
    long pssShmemKb = 0;
    long privateDirtyKb = 0;
    long swapPssKb = 0;
};

std::optional<ProcInfo> readProc(int pid, bool withPss = false);
// Every process whose parent chain reaches root (root itself first).
std::vector<int> processTree(int root);
long clockTicksPerSecond();

enum class EngineKind { StandIn, Routing };

struct RunOptions {
    QString binDir;  // the build's bin folder (client, service, func/Kestrune, tovasker)
    bool xvfb = false;
    EngineKind engine = EngineKind::StandIn;
    std::string account = "demo_vip";
    std::string password = "Nv-vip-2026";
    bool verbose = false;
    // Never move into a network namespace of the benchmark's own when the fixed ports are taken.
    bool hostNetworkOnly = false;
    // Leave the run's folder (logs of the client, the engine and the service) behind.
    bool keepFolder = false;
    // The saved region choice "sp.bi" picks 北京 东城区 for game lines, the region of the demo
    // lines that answer (4 of its 9 lines), so a routing engine finds lines up; false keeps
    // a new user's choice (every region: none of the lines sent first answers).
    bool demoRegion = true;
    // Run as root, the client, its engine and the routed programs run as this user (default
    // "nobody"): the client ends every engine of its own user at start, so a run under the
    // user of the other clients on this machine would end theirs and they would end its.
    // Empty: as the benchmark's own user.
    std::string user = "nobody";
    // A session bus of the run's own at $XDG_RUNTIME_DIR/bus, as a desktop session has one;
    // false leaves the client without (libdbus then starts dbus-launch when Qt first connects).
    bool sessionBus = true;
};

// The service, the display and the client of one run; everything ends with the object.
class ClientRun {
public:
    explicit ClientRun(RunOptions options);
    ~ClientRun();
    ClientRun(const ClientRun&) = delete;
    ClientRun& operator=(const ClientRun&) = delete;

    // Starts everything up to the client's launch; false with error() filled.
    bool start();
    // Reads the client's output until the mark was seen (true) or the time ran out.
    bool waitForMark(const std::string& name, int timeoutMs);
    // Reads the client's output for this long (the client's pipe never fills up meanwhile).
    void idle(int ms);
    // Waits until the engine's pid file names a running engine.
    std::optional<int> waitForEngine(int timeoutMs);
    std::optional<int> enginePid() const;

    int clientPid() const;
    bool clientRunning() const;
    // How the client ended ("exit code N" or "crashed"), for reports.
    std::string clientEnd() const;
    // Start-up marks seen so far: name -> milliseconds since the client's start (first one wins).
    const std::map<std::string, long long>& marks() const { return m_marks; }
    const std::string& error() const { return m_error; }
    const std::string& output() const { return m_output; }
    QString folder() const { return m_dir.path(); }
    // Starts a program as the client's user (the routed programs of the soak); 0 on failure.
    int spawnAsClientUser(const std::string& path, const std::vector<std::string>& args) const;
    // The user the client runs as, for the report.
    std::string clientUser() const;
    // The client, its descendants and the engine (wherever it hangs), client first.
    std::vector<int> measuredProcesses() const;
    void stop();

private:
    bool startService();
    bool startDisplay();
    bool startSessionBus();
    void startLines();
    bool prepareFolder();
    void readClient();

    RunOptions m_opt;
    QTemporaryDir m_dir;
    QProcess m_service, m_display, m_client, m_danted, m_bus;
    QString m_displayName, m_busAddress;
    std::map<std::string, long long> m_marks;  // ms since the launch
    long long m_launchUs = 0;                   // steady clock when the client was started
    std::string m_output, m_pending, m_error;
    bool m_stopped = false;
    bool m_switchUser = false;
    unsigned m_uid = 0, m_gid = 0;
};

bool parseEngineKind(const std::string& text, EngineKind& kind);

enum class OptionRead { Taken, Unknown, Bad };
// The options both benchmarks share (--xvfb, --engine, --account, --password, --verbose,
// --host-network, --keep, --user, --all-regions); `value` gives the option's argument.
OptionRead readRunOption(const std::string& option, const std::function<std::string()>& value, RunOptions& opt);
const char* engineKindName(EngineKind kind);

}  // namespace norvela::bench
