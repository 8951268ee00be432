#include "ui/tests/support/feature_test_engine_link.h"

#include "engine/engine_channel.h"

#include <set>

namespace norvela::testing {

struct EngineLinkUnderTest::Impl {
    EngineChannel channel{[] {
        EngineChannelConfig c;
        c.clientPort = 0;
        // No process of this machine is the engine's: the process query's reply step
        // finds none and asks the service nothing on its own.
        c.runningPids = [] { return std::set<std::uint32_t>{}; };
        return c;
    }()};
};

EngineLinkUnderTest::EngineLinkUnderTest() : m_impl(std::make_unique<Impl>())
{
    m_impl->channel.start();
}

EngineLinkUnderTest::~EngineLinkUnderTest() = default;

std::uint16_t EngineLinkUnderTest::clientPort() const
{
    return m_impl->channel.clientPort();
}

void EngineLinkUnderTest::shutdown()
{
    m_impl->channel.shutdown();
}

void resetProcessEngineChannel()
{
    EngineChannel::instance().reset();
}

}  // namespace norvela::testing
