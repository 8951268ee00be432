// Test helper: a DialEnv that records what the window would have seen.
#pragma once

#include "vpn/vpn_dialer.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace norvela::vpn {

using namespace std::chrono_literals;

// What the window would have seen: every message with the status text it showed.
struct Recorder {
    std::mutex lock;
    std::u16string text;
    std::vector<std::pair<unsigned, std::u16string>> messages;
    std::vector<std::string> errorLines;
    std::vector<std::string> output;
    std::vector<ConnectionHandle> handles;

    DialEnv env() {
        DialEnv e;
        e.setStatusText = [this](const std::u16string& t) { std::lock_guard g(lock); text = t; };
        e.send = [this](unsigned m) { std::lock_guard g(lock); messages.emplace_back(m, text); };
        e.appendErrorLine = [this](const std::string& l) { std::lock_guard g(lock); errorLines.push_back(l); };
        e.writeOutput = [this](const std::string& l) { std::lock_guard g(lock); output.push_back(l); };
        e.handleChanged = [this](ConnectionHandle h) { std::lock_guard g(lock); handles.push_back(h); };
        e.dialTimeout = 10s;
        e.hangUpPause = 10ms;
        e.connectedPause = 1ms;
        return e;
    }
    std::vector<std::pair<unsigned, std::u16string>> sent() {
        std::lock_guard g(lock);
        return messages;
    }
    bool hasSent(unsigned message) {
        std::lock_guard g(lock);
        for (const auto& m : messages)
            if (m.first == message) return true;
        return false;
    }
};

// Runs the dial on a thread of its own, as the connect thread does.
struct DialRun {
    std::future<void> done;
    DialRun(VpnSystem& system, VpnDialer& dialer, DialEnv env)
        : done(std::async(std::launch::async, [&system, &dialer, env] { dial(system, dialer, env); })) {}
    bool finished(std::chrono::milliseconds within = 10s) { return done.wait_for(within) == std::future_status::ready; }
};


}  // namespace norvela::vpn
