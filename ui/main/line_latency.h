// Measures how fast lines answer (a TCP connect to ip:port) on a few threads of its own,
// never on the window's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace norvela {

struct LatencyTarget {
    std::string ip;
    int port = 0;
    std::string key() const { return ip + ':' + std::to_string(port); }
};

class LineLatencyProber {
public:
    // Told on a prober thread: the target's key and its connect time (nothing: no answer
    // within timeoutMs).
    using Sink = std::function<void(const std::string& key, std::optional<int> ms)>;

    LineLatencyProber(Sink sink, int threads = 4, int timeoutMs = 2000);
    // Drops what is queued and waits for the probes under way (at most one time-out).
    ~LineLatencyProber();
    LineLatencyProber(const LineLatencyProber&) = delete;
    LineLatencyProber& operator=(const LineLatencyProber&) = delete;

    // Queues the targets that are neither queued nor being measured.
    void probe(const std::vector<LatencyTarget>& targets);

private:
    void run();

    Sink m_sink;
    int m_timeoutMs;
    std::mutex m_lock;  // guards the queue, the keys under way and m_stop; signalled through m_wake
    std::condition_variable m_wake;
    std::deque<LatencyTarget> m_queue;
    std::set<std::string> m_busy;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

}  // namespace norvela
