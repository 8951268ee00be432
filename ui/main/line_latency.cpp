/*
 * Worker threads share one queue under one lock. probe() adds targets and wakes them; run() takes
 * one at a time, connects with the lock released so the others can go on, then hands the key and
 * time to the sink.
 */
#include "ui/main/line_latency.h"

#include "platform/tcp_probe.h"

namespace norvela {

LineLatencyProber::LineLatencyProber(Sink sink, int threads, int timeoutMs)
    : m_sink(std::move(sink)), m_timeoutMs(timeoutMs)
{
    for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
}

LineLatencyProber::~LineLatencyProber()
{
    {
        std::lock_guard guard(m_lock);
        m_stop = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
}

void LineLatencyProber::probe(const std::vector<LatencyTarget>& targets)
{
    {
        std::lock_guard guard(m_lock);
        for (const auto& t : targets) {
            // A key stays in the set from queueing until its connect ends, so a target listed
            // twice is measured once.
            if (!m_busy.insert(t.key()).second) continue;
            m_queue.push_back(t);
        }
    }
    m_wake.notify_all();
}

void LineLatencyProber::run()
{
    for (;;) {
        LatencyTarget target;
        {
            std::unique_lock guard(m_lock);
            m_wake.wait(guard, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop) return;
            target = std::move(m_queue.front());
            m_queue.pop_front();
        }
        const auto ms = platform::tcpConnectTime(target.ip, target.port, m_timeoutMs);
        const std::string key = target.key();
        {
            std::lock_guard guard(m_lock);
            m_busy.erase(key);
            // A stop seen here drops the result instead of calling the sink.
            if (m_stop) return;
        }
        m_sink(key, ms);
    }
}

}  // namespace norvela
