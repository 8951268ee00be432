// Fuzzes what the engine sends on the client port through the state handler, as the
// window's thread would run it: parse the datagram, then act on its state.
#include "engine/engine_channel.h"
#include "engine/engine_protocol.h"
#include "engine/engine_window.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

class QuietWindow : public norvela::EngineWindow {
public:
    void showSystemMessage(std::string_view, std::string_view) override {}
    void showTipMessage(std::string_view) override {}
    void showRechargePrompt() override {}
    void onEngineReady() override {}
    void onProcessAdded(const norvela::ProcessEntry&, bool) override {}
    void onProcessChanged(const norvela::ProcessEntry&) override {}
    void onProcessGone(const norvela::ProcessEntry&) override {}
    void onUsageCount(int, int) override {}
};

norvela::EngineChannel& channel() {
    static QuietWindow window;
    static norvela::EngineChannel c([] {
        norvela::EngineChannelConfig config;
        config.clientPort = 0;
        config.committedLines = [] {
            std::vector<norvela::LineInfo> lines(3);
            for (auto& l : lines) l.committed = true, l.ip = "127.0.10.1", l.port = "1080";
            return lines;
        };
        config.terminalCheck = [](int) { return norvela::TerminalCheck{}; };
        config.runningPids = [] { return std::set<std::uint32_t>{1, 2, 3}; };
        config.runMode = [] { return 1; };
        config.eventSink = [](norvela::EngineEvent) {};
        return config;
    }());
    static bool wired = (c.setWindow(&window), true);
    (void)wired;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (size > norvela::kMaxEngineDatagram) return 0;  // the receiver drops these unread
    auto message = norvela::parseEngineDatagram(bytes);
    if (!message) return 0;
    auto& c = channel();
    c.handleStateMessage(*message);
    c.handleEvent(norvela::EngineEvent::state(std::move(*message)));
    c.reset();  // nothing is sent here: keep the queue from growing across inputs
    return 0;
}
