// Figures of the engine link's heavy steps: the merge of a big process report, the build of
// a big line list and the hand-over of lines from a big committed choice.
#include "engine/engine_channel.h"
#include "engine/json_util.h"
#include "engine/line_catalogue.h"
#include "engine/process_registry.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace norvela;

// Appends every piece to the text (keeps long concatenations readable).
template <typename... Parts>
void add(std::string& text, const Parts&... parts) {
    (text.append(parts), ...);
}

// 1,000 processes: 250 top-level ones with three children each, names repeating.
std::string bigReport() {
    std::string text = "{";
    std::uint32_t pid = 1000;
    for (int top = 0; top < 250; ++top) {
        if (top) text += ",";
        add(text, "\"", std::to_string(top), "\":{\"Pid\":", std::to_string(pid++), ",\"Name\":\"game",
            std::to_string(top % 20), ".exe\",\"Ip\":\"10.0.0.", std::to_string(top % 250),
            ":1080\",\"City\":\"杭州\",\"Isp\":\"电信\",\"Next\":{");
        for (int c = 0; c < 3; ++c) {
            if (c) text += ",";
            add(text, "\"", std::to_string(c), "\":{\"Pid\":", std::to_string(pid++),
                ",\"Name\":\"helper.exe\",\"Ip\":\"10.0.1.1:1080\",\"City\":\"杭州\",\"Isp\":\"电信\"}");
        }
        text += "}}";
    }
    return text + "}";
}

std::set<std::uint32_t> runningPids() {
    std::set<std::uint32_t> pids;
    for (std::uint32_t pid = 1000; pid < 2000; ++pid) pids.insert(pid);
    return pids;
}

// A new table each time: every process is added.
void MergeNewReport1000(benchmark::State& state) {
    const std::string text = bigReport();
    const auto running = runningPids();
    const ProcessEventSink sink = [](EngineEventKind, const ProcessEntry& e) { benchmark::DoNotOptimize(&e); };
    for (auto _ : state) {
        ProcessRegistry registry;
        const auto report = json::parse(text);
        registry.merge(*report, running, 1, 0, sink);
        registry.reconcile(running, sink);
        benchmark::DoNotOptimize(registry.table().size());
    }
}
BENCHMARK(MergeNewReport1000)->Unit(benchmark::kMillisecond);

// The steady state of the 4-second query: the same 1,000 processes again.
void MergeRepeatedReport1000(benchmark::State& state) {
    const std::string text = bigReport();
    const auto running = runningPids();
    const ProcessEventSink sink = [](EngineEventKind, const ProcessEntry& e) { benchmark::DoNotOptimize(&e); };
    ProcessRegistry registry;
    std::uint32_t stamp = 1;
    registry.merge(*json::parse(text), running, stamp, 0, sink);
    for (auto _ : state) {
        const auto report = json::parse(text);
        registry.merge(*report, running, ++stamp, 0, sink);
        registry.reconcile(running, sink);
    }
}
BENCHMARK(MergeRepeatedReport1000)->Unit(benchmark::kMillisecond);

// 25 provinces x 10 cities x 20 lines.
std::string bigLineList() {
    std::string text = R"({"ret":0,"msg":"ok","ret_data":[)";
    int id = 0;
    for (int p = 0; p < 25; ++p) {
        if (p) text += ",";
        text += R"({"province":"省)" + std::to_string(p) + R"(","data":[)";
        for (int c = 0; c < 10; ++c) {
            if (c) text += ",";
            text += R"({"city":"市)" + std::to_string(p * 10 + c) + R"(","data":[)";
            for (int l = 0; l < 20; ++l, ++id) {
                if (l) text += ",";
                text += R"({"id":)" + std::to_string(id) + R"(,"region_id":1,"city_id":2,"region":"省","ip":"10.)" +
                        std::to_string(id / 65536) + "." + std::to_string(id / 256 % 256) + "." +
                        std::to_string(id % 256) + R"(","city":"市","port":"1080","app_port":"2080","isp":"电信"})";
            }
            text += "]}";
        }
        text += "]}";
    }
    return text + "]}";
}

void LoadLineList5000(benchmark::State& state) {
    const std::string text = bigLineList();
    LineCatalogue catalogue;
    for (auto _ : state) {
        const auto reply = json::parse(text);
        catalogue.loadLineList(GameLines, *reply);
    }
    catalogue.setCurrentType(GameLines);
    state.counters["lines"] = static_cast<double>(catalogue.committedLines().size());
}
BENCHMARK(LoadLineList5000)->Unit(benchmark::kMillisecond);

std::vector<LineInfo> manyLines(int n) {
    std::vector<LineInfo> lines(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        lines[i].committed = true;
        lines[i].id = i;
        lines[i].ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        lines[i].port = "1080";
        lines[i].city = "city";
        lines[i].isp = "isp";
    }
    return lines;
}

EngineChannelConfig quietChannel(const std::vector<LineInfo>& lines) {
    EngineChannelConfig config;
    config.clientPort = 0;
    config.enginePort = 9;  // never ready: nothing is sent
    config.committedLines = [&lines] { return lines; };
    config.eventSink = [](EngineEvent) {};
    return config;
}

// One call of the 4-second rotation: the next 50 of 10,000 lines in batches of 8.
void SendLinesRotation10000(benchmark::State& state) {
    const auto lines = manyLines(10000);
    EngineChannel channel(quietChannel(lines));
    channel.start();
    channel.sendLines();
    for (auto _ : state) channel.sendLines();
    channel.shutdown();
}
BENCHMARK(SendLinesRotation10000)->Unit(benchmark::kMicrosecond);

// The first call after a change: refill from the catalogue and shuffle 10,000 lines.
void SendLinesRefill10000(benchmark::State& state) {
    const auto lines = manyLines(10000);
    EngineChannel channel(quietChannel(lines));
    channel.start();
    for (auto _ : state) {
        channel.clearLineList();
        channel.sendLines();
    }
    channel.shutdown();
}
BENCHMARK(SendLinesRefill10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
