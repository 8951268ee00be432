// Fuzzes what the engine sends: a datagram on the client port and a process report merged
// into the registry (twice, so existing entries, numbering and reconciliation run too).
#include "engine/engine_protocol.h"
#include "engine/json_util.h"
#include "engine/process_registry.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)norvela::parseEngineDatagram(text);
    (void)norvela::leadingNumber(text);

    const auto report = norvela::json::parse(text.substr(0, norvela::kMaxProcessReport));
    if (!report) return 0;
    norvela::ProcessRegistry registry;
    registry.registeredNames = {"game.exe", "emu.exe"};
    // Pids below 64 count as running, so both live and stale paths are taken.
    std::set<std::uint32_t> running;
    for (std::uint32_t pid = 0; pid < 64; ++pid) running.insert(pid);
    std::size_t events = 0;
    const norvela::ProcessEventSink sink = [&](norvela::EngineEventKind, const norvela::ProcessEntry&) { ++events; };
    for (std::uint32_t round = 1; round <= 2; ++round) {
        registry.merge(*report, running, round, 0, sink);
        registry.reconcile(running, sink);
    }
    for (const auto& top : registry.table()) (void)registry.findTree(top.pid);
    return 0;
}
