// An engine for the window's tests: a program at a given path started through a channel
// and an engine process of their own (a free port, no window), so the real restart and
// stop logic runs without touching the program's engine. Kept apart from Qt: the
// channel's header cannot share a translation unit with Qt's keyword macros.
#pragma once

#include <memory>
#include <string>

namespace norvela::testing {

class TestEngine {
public:
    explicit TestEngine(const std::string& enginePath);
    ~TestEngine();
    // As the window's restart: the engine's arguments from ClientState, stop then start.
    void restart();
    void waitForRestart();
    // The start error goes to the window's message kMsgEngineStartFailed, as in the program.
    void reportStartErrorsToWindow(unsigned message);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace norvela::testing
