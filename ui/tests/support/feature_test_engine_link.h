// The client's receiving end of the engine link, as the program runs it, for the window's
// tests: the channel's receiver and permission-check threads on a free loopback port (the
// program's own port is fixed and may be held by another run), with the service check of
// the program. What arrives reaches the window through message 2067 on the bus, where the
// process's channel hands it to the window, exactly as in the program. Kept apart from Qt:
// the channel's header cannot share a translation unit with Qt's keyword macros.
#pragma once

#include <cstdint>
#include <memory>

namespace norvela::testing {

class EngineLinkUnderTest {
public:
    EngineLinkUnderTest();
    ~EngineLinkUnderTest();
    EngineLinkUnderTest(const EngineLinkUnderTest&) = delete;
    EngineLinkUnderTest& operator=(const EngineLinkUnderTest&) = delete;

    std::uint16_t clientPort() const;
    // As the exit sequence's engine step: ends the threads and closes the port.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Puts the process's channel (the one that hands the window what arrives) back to an engine
// that has not reported ready, so tests after a hostile one start as the program does.
void resetProcessEngineChannel();

}  // namespace norvela::testing
