// Plain TCP listeners on the demo's answering lines, so a connect to them succeeds (the
// line page's latency) when no SOCKS5 server runs there. Connections are accepted and
// closed at once; nothing is read or written.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norvela::devservice {

// The lines of the development data that answer: game 127.0.1.1-4, time 127.0.2.1-2,
// static 127.0.3.1, all on port 1080 (data/tools/make_data.py puts them first in the lists).
std::vector<std::pair<std::string, int>> answeringLines();

class LineListeners {
public:
    LineListeners() = default;
    ~LineListeners();  // closes every listener and ends its thread
    LineListeners(const LineListeners&) = delete;
    LineListeners& operator=(const LineListeners&) = delete;

    // Opens what it can; one message per address that could not be bound (in use, or the
    // address is missing on this system) goes to `failures`. Only loopback addresses.
    int open(const std::vector<std::pair<std::string, int>>& addresses, std::vector<std::string>* failures);
    int count() const { return static_cast<int>(m_fds.size()); }

private:
    std::atomic<bool> m_stop{false};
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
};

}  // namespace norvela::devservice
