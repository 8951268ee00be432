// Start-up phases, memory and idle cost of the whole client tree, signed in (a benchmark,
// run by hand, never a test):
//   ui_bench [--runs N] [--idle SECONDS] [--settle SECONDS] [--xvfb] [--engine stand-in|routing]
//            [--account NAME --password TEXT] [--host-network] [--user NAME] [--all-regions] [--no-session-bus] [--keep] [--verbose]
// Each run starts the development service on 127.0.0.1:18080 (the build's default service),
// runs the client from a temporary program folder signed in by itself with saved
// credentials, waits for message 2068 ("ready") and the sign-in, then stays idle and reports
// the start-up marks, the memory of the client, its descendants and the engine (found
// through its pid file, whatever its parent) from smaps_rollup (PSS, and its anonymous, file
// and shared-memory parts, Private_Dirty, SwapPss), and each process's CPU, threads and
// open files over the idle time. The last table gives each figure's median, minimum and maximum over runs.
// The client has the service's address and the engine channel's port built in; when either
// is taken here, the runs go into a network namespace of the benchmark's own (root), unless
// --host-network says no.
#include "bench/client_run.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace norvela::bench;

namespace {

const char* const kPhases[] = {"main",         "qt-ready",      "layout-loaded", "window-shown", "loader-start",
                               "loader-config", "loader-done", "ready",         "signed-in"};

struct ProcessFigures {
    int pid = 0;
    double pssMb = 0;
    double pssAnonMb = 0;
    double pssFileMb = 0;
    double pssShmemMb = 0;
    double privateDirtyMb = 0;
    double swapPssMb = 0;
    double cpuPercent = 0;
    int threads = 0;
    int fds = 0;
};

struct RunFigures {
    std::map<std::string, double> phases;
    std::vector<std::pair<std::string, ProcessFigures>> processes;  // in the order measured
    ProcessFigures total;  // the sums over the tree (pid, threads and files unused)
};

// The memory figures, as the tables name them.
struct MemoryField {
    const char* title;
    double ProcessFigures::*member;
};
const MemoryField kMemoryFields[] = {
    {"PSS, MB", &ProcessFigures::pssMb},
    {"Pss_Anon, MB", &ProcessFigures::pssAnonMb},
    {"Pss_File, MB", &ProcessFigures::pssFileMb},
    {"Pss_Shmem, MB", &ProcessFigures::pssShmemMb},
    {"Private_Dirty, MB", &ProcessFigures::privateDirtyMb},
    {"SwapPss, MB", &ProcessFigures::swapPssMb},
};

struct Stats {
    double median = 0, min = 0, max = 0;
    int count = 0;
};

Stats stats(std::vector<double> v) {
    Stats s;
    s.count = static_cast<int>(v.size());
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    const std::size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

void usage() {
    std::fprintf(stderr,
                 "usage: ui_bench [--runs N (5)] [--idle SECONDS (60)] [--settle SECONDS (0)] [--xvfb] [--engine stand-in|routing]\n"
                 "                [--account NAME --password TEXT (demo_vip)] [--host-network] [--user NAME] [--all-regions] [--no-session-bus] [--keep] [--verbose]\n");
}

// Keys that tell same-named processes apart (three web-engine helpers, say) by start order.
std::vector<std::string> processKeys(const std::vector<ProcInfo>& procs) {
    std::map<std::string, int> seen;
    std::vector<std::string> keys;
    for (const auto& p : procs) {
        const int n = ++seen[p.name];
        keys.push_back(n == 1 ? p.name : p.name + "#" + std::to_string(n));
    }
    return keys;
}

bool measureOnce(const RunOptions& opt, int settleSeconds, int idleSeconds, RunFigures& out) {
    ClientRun run(opt);
    if (!run.start()) {
        std::fprintf(stderr, "run failed: %s\n", run.error().c_str());
        return false;
    }
    if (!run.waitForMark("ready", 60000)) {
        std::fprintf(stderr, "the client never handled message 2068 (no \"startup-phase ready\"):\n%s\n",
                     run.output().c_str());
        return false;
    }
    if (!run.waitForMark("signed-in", 60000)) {
        std::fprintf(stderr, "the client did not sign in as %s:\n%s\n", opt.account.c_str(), run.output().c_str());
        return false;
    }
    const auto engine = run.waitForEngine(30000);
    if (!engine) std::fprintf(stderr, "note: no engine running after the sign-in (pid file not found)\n");
    // --settle: the sign-in's own work (its memory release two seconds on, the first
    // heartbeat and notice poll) ends before the idle time starts.
    if (settleSeconds > 0) run.idle(settleSeconds * 1000);

    std::map<int, ProcInfo> before;
    for (int pid : run.measuredProcesses())
        if (auto p = readProc(pid)) before[pid] = *p;
    run.idle(idleSeconds * 1000);
    if (!run.clientRunning()) {
        std::fprintf(stderr, "the client ended during the idle time (%s):\n%s\n", run.clientEnd().c_str(),
                     run.output().c_str());
        return false;
    }
    std::vector<ProcInfo> after;
    for (int pid : run.measuredProcesses())
        if (auto p = readProc(pid, true)) after.push_back(*p);
    if (after.empty() || after.front().pid != run.clientPid()) {
        std::fprintf(stderr, "the client's /proc entry could not be read\n");
        return false;
    }
    // Oldest first, so the keys are stable from run to run; the client leads.
    std::stable_sort(after.begin() + 1, after.end(), [](const ProcInfo& a, const ProcInfo& b) { return a.pid < b.pid; });

    for (const char* phase : kPhases)
        if (auto it = run.marks().find(phase); it != run.marks().end()) out.phases[phase] = double(it->second);
    const auto keys = processKeys(after);
    for (std::size_t i = 0; i < after.size(); ++i) {
        const ProcInfo& p = after[i];
        ProcessFigures f;
        f.pid = p.pid;
        f.pssMb = p.pssKb / 1024.0;
        f.pssAnonMb = p.pssAnonKb / 1024.0;
        f.pssFileMb = p.pssFileKb / 1024.0;
        f.pssShmemMb = p.pssShmemKb / 1024.0;
        f.privateDirtyMb = p.privateDirtyKb / 1024.0;
        f.swapPssMb = p.swapPssKb / 1024.0;
        // A process born during the idle time counts from zero.
        const std::uint64_t start = before.count(p.pid) ? before[p.pid].cpuTicks : 0;
        f.cpuPercent = 100.0 * double(p.cpuTicks - std::min(start, p.cpuTicks)) / double(clockTicksPerSecond()) /
                       idleSeconds;
        f.threads = p.threads;
        f.fds = p.fds;
        for (const MemoryField& m : kMemoryFields) out.total.*m.member += f.*m.member;
        out.total.cpuPercent += f.cpuPercent;
        out.processes.emplace_back(keys[i], f);
    }
    if (engine && std::none_of(after.begin(), after.end(), [&](const ProcInfo& p) { return p.pid == *engine; }))
        std::fprintf(stderr, "note: the engine (pid %d) ended before the end of the idle time\n", *engine);
    return true;
}

void printRun(int index, const RunFigures& r) {
    std::printf("\nrun %d\n  start-up (ms since the launch):", index);
    for (const char* phase : kPhases) {
        auto it = r.phases.find(phase);
        if (it != r.phases.end()) std::printf(" %s %.0f", phase, it->second);
        else std::printf(" %s -", phase);
    }
    std::printf("\n  %-18s %8s %7s %7s %7s %7s %8s %7s %8s %7s %4s\n", "process", "pid", "PSS", "anon", "file",
                "shmem", "pr.dirty", "swapPss", "CPU %", "threads", "fds");
    auto row = [](const char* name, const char* pid, const ProcessFigures& f, bool counts) {
        std::printf("  %-18s %8s %7.1f %7.1f %7.1f %7.1f %8.1f %7.1f %8.3f", name, pid, f.pssMb, f.pssAnonMb,
                    f.pssFileMb, f.pssShmemMb, f.privateDirtyMb, f.swapPssMb, f.cpuPercent);
        if (counts) std::printf(" %7d %4d", f.threads, f.fds);
        std::printf("\n");
    };
    for (const auto& [key, f] : r.processes) row(key.c_str(), std::to_string(f.pid).c_str(), f, true);
    row("whole tree", "", r.total, false);
    std::printf("  (memory in MB from smaps_rollup)\n");
}

void printRow(const std::string& label, const std::vector<double>& values, const char* format) {
    const Stats s = stats(values);
    char median[32], min[32], max[32];
    std::snprintf(median, sizeof median, format, s.median);
    std::snprintf(min, sizeof min, format, s.min);
    std::snprintf(max, sizeof max, format, s.max);
    std::printf("  %-34s %10s %10s %10s %5d\n", label.c_str(), median, min, max, s.count);
}

void printSummary(const std::vector<RunFigures>& runs) {
    std::printf("\nover %zu runs                        %10s %10s %10s %5s\n", runs.size(), "median", "min", "max",
                "runs");
    std::printf("start-up, ms since the launch\n");
    for (const char* phase : kPhases) {
        std::vector<double> v;
        for (const auto& r : runs)
            if (auto it = r.phases.find(phase); it != r.phases.end()) v.push_back(it->second);
        printRow(phase, v, "%.0f");
    }
    // Process keys in the order of their first appearance.
    std::vector<std::string> keys;
    for (const auto& r : runs)
        for (const auto& [key, f] : r.processes)
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    auto perProcess = [&](const char* title, auto field, const char* format) {
        std::printf("%s\n", title);
        for (const auto& key : keys) {
            std::vector<double> v;
            for (const auto& r : runs)
                for (const auto& [k, f] : r.processes)
                    if (k == key) v.push_back(field(f));
            printRow(key, v, format);
        }
    };
    auto withTotal = [&](const char* title, double ProcessFigures::*member, const char* format) {
        perProcess(title, [member](const ProcessFigures& f) { return f.*member; }, format);
        std::vector<double> total;
        for (const auto& r : runs) total.push_back(r.total.*member);
        printRow("whole tree", total, format);
    };
    for (const MemoryField& m : kMemoryFields) withTotal(m.title, m.member, "%.1f");
    withTotal("CPU over the idle time, % of one core", &ProcessFigures::cpuPercent, "%.3f");
    perProcess("threads", [](const ProcessFigures& f) { return double(f.threads); }, "%.0f");
    perProcess("open files", [](const ProcessFigures& f) { return double(f.fds); }, "%.0f");
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    RunOptions opt;
    opt.binDir = QCoreApplication::applicationDirPath();
    int runs = 5;
    int idleSeconds = 60;
    int settleSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--runs") runs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--idle") idleSeconds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--settle") settleSeconds = std::max(0, std::atoi(value().c_str()));
        else if (readRunOption(a, value, opt) != OptionRead::Taken) {
            usage();
            return 2;
        }
    }
    std::printf("ui_bench: %d run(s), %d s idle each after %d s settling, %s, %s engine, account %s, client user %s\n",
                runs, idleSeconds, settleSeconds,
                opt.xvfb ? "Xvfb" : "offscreen", engineKindName(opt.engine), opt.account.c_str(),
                geteuid() == 0 && !opt.user.empty() ? opt.user.c_str() : "(this one)");
    std::fflush(stdout);

    std::vector<RunFigures> results;
    for (int i = 1; i <= runs; ++i) {
        RunFigures r;
        if (!measureOnce(opt, settleSeconds, idleSeconds, r)) return 1;
        printRun(i, r);
        std::fflush(stdout);
        results.push_back(std::move(r));
    }
    printSummary(results);
    return 0;
}
