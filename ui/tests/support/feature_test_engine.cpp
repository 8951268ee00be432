/*
 * Keeps an engine channel and the engine process built on it behind a private struct, and forwards
 * the restart, wait and error-handler calls to that process.
 */
#include "ui/tests/support/feature_test_engine.h"

#include "app/message_bus.h"
#include "engine/engine_channel.h"
#include "engine/engine_process.h"

namespace norvela::testing {

struct TestEngine::Impl {
    // Must stay declared before process: members are constructed in declaration order, and process
    // is given the channel in its constructor.
    EngineChannel channel{[] {
        EngineChannelConfig c;
        c.clientPort = 0;
        c.eventSink = [](EngineEvent) {};
        return c;
    }()};
    EngineProcess process;
    explicit Impl(const std::string& path) : process(channel, path) {}
};

TestEngine::TestEngine(const std::string& enginePath) : m_impl(std::make_unique<Impl>(enginePath)) {}

TestEngine::~TestEngine() = default;

void TestEngine::restart()
{
    m_impl->process.restartAsync(engineParamsFromState(false));
}

void TestEngine::waitForRestart()
{
    m_impl->process.waitForRestart();
}

void TestEngine::reportStartErrorsToWindow(unsigned message)
{
    m_impl->process.setStartErrorHandler([message](const std::string& text) {
        MessageBus::instance().post(message, std::make_unique<std::string>(text));
    });
}

}  // namespace norvela::testing
