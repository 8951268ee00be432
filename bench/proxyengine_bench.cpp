// Figures of the engine's loop: the /proc snapshot, building a report from large process
// tables, and a whole process query over loopback against the engine running in-process.
#include "proxyengine/engine_loop.h"
#include "proxyengine/report_builder.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using namespace norvela::proxyengine;

// The source is built outside the loop, so the timing covers snapshot() alone; the counter holds
// the size of the last snapshot.
void BM_ProcSnapshot(benchmark::State& state) {
    ProcProcessSource source;
    std::size_t n = 0;
    for (auto _ : state) n = source.snapshot().size();
    state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_ProcSnapshot)->Unit(benchmark::kMillisecond);

// n processes, every tenth routed with two descendants; 50 lines.
void BM_BuildReport(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<ProcessInfo> snapshot;
    // Pids start at 2 because pid 1 serves as the parent of the top-level entries.
    for (int pid = 2; pid < n + 2; ++pid) {
        ProcessInfo p;
        p.pid = pid;
        p.ppid = pid % 10 == 1 ? pid - 1 : 1;
        p.startTicks = static_cast<std::uint64_t>(pid);
        p.exeName = pid % 10 == 0 ? "game.exe" : "proc" + std::to_string(pid);
        // Linux keeps at most 15 characters of a process name in comm.
        p.comm = p.exeName.substr(0, 15);
        snapshot.push_back(p);
    }
    NameList apps({"game.exe", "test.exe"});
    NameList statistics({"test.exe"});
    LinePool pool;
    std::vector<PoolLine> lines;
    for (int i = 0; i < 50; ++i) lines.push_back({"10.0.0." + std::to_string(i), "1080", "city", "isp"});
    pool.add(lines);
    CountLedger ledger;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const BuiltReport r = buildReport(snapshot, apps, statistics, pool, ledger);
        // The text form is part of the timed work, not just the building of the report.
        bytes = reportText(r.report).size();
    }
    state.counters["reportBytes"] = static_cast<double>(bytes);
}
// The argument is the process count: 5000 gives pids 2 to 5001, of which 500 are game.exe.
BENCHMARK(BM_BuildReport)->Arg(300)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The client's view: {"code":5} out, the report back, with this machine's processes.
void BM_QueryRoundTrip(benchmark::State& state) {
    // Bound before args is filled, because its port goes into noticePort; port 0 lets the system
    // pick a free one.
    UdpEndpoint notice;
    notice.bindLoopback(0);
    EngineArgs args;
    args.listenPort = 0;
    args.noticePort = notice.localPort();
    args.appNames = {"bash", "sh", "test.exe"};
    args.idleSeconds = 0;
    ProcProcessSource source;
    EngineLog log("", false);
    EngineLoop engine(args, source, log, {}, [](std::uint16_t) { return std::optional<bool>(true); });
    // Opened before the thread starts, so a failure can return with nothing to join.
    if (!engine.open()) {
        state.SkipWithError("cannot open the engine");
        return;
    }
    std::thread runner([&] { engine.run(); });
    UdpEndpoint client;
    client.bindLoopback(0);
    // Sent once, ahead of the timed loop. The line list is JSON inside a JSON string, hence the
    // doubled escapes.
    client.sendTo(engine.listenPort(),
                  "{\"code\":6,\"codestr\":\"[{\\\"ip\\\":\\\"10.0.0.1\\\",\\\"port\\\":\\\"1080\\\"}]\"}");
    for (auto _ : state) {
        client.sendTo(engine.listenPort(), "{\"code\":5}");
        // An error ends the loop at its next check, and control still reaches the stop and join
        // below; returning here would destroy a joinable thread and terminate the program.
        if (!client.receive(2000, 20480)) state.SkipWithError("no reply");
    }
    engine.requestStop();
    runner.join();
}
// The engine works on another thread while this one waits, so CPU time of this thread would
// understate the round trip.
BENCHMARK(BM_QueryRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
