// Measures the NAT type behind lines (a STUN test through each line's UDP association) on
// two threads of its own, started with the first measurement asked for (a run without a
// STUN server keeps none), never on the window's thread. Results are kept for the run; a
// line is measured again at most once every ten minutes (once a minute when the user asks).
#pragma once

#include "nattype/line_nat.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvela {

struct NatTarget {
    std::string ip;
    int port = 0;
    std::string key() const { return ip + ':' + std::to_string(port); }
};

class LineNatProber {
public:
    using Clock = std::chrono::steady_clock;
    // Told on a prober thread once a line is measured.
    using Sink = std::function<void(const std::string& key, nattype::NatType type)>;
    // The measurement itself (measureLine in the program; a fake in tests).
    using Measure = std::function<nattype::NatReport(nattype::StunAddress line, const std::string& user,
                                                     const std::string& password, std::optional<nattype::StunAddress> server)>;

    static constexpr std::chrono::minutes kRepeat{10};
    static constexpr std::chrono::minutes kRepeatAsked{1};
    static constexpr std::size_t kMaxQueued = 64;

    explicit LineNatProber(Sink sink, Measure measure = {}, int threads = 2);
    // Drops what is queued, cuts the tests under way short and waits for them (at most a
    // SOCKS5 handshake's 2 s).
    ~LineNatProber();
    LineNatProber(const LineNatProber&) = delete;
    LineNatProber& operator=(const LineNatProber&) = delete;

    // The account handed to the lines and the STUN server ("a.b.c.d:port", empty: none, so
    // every line stays "—"). A change forgets the results: they were measured otherwise.
    void setAccount(const std::string& user, const std::string& password, const std::string& server);
    // Queues the targets that are due: never measured, or measured longer ago than ten
    // minutes (one minute when asked is true: the user pressed refresh). Beyond kMaxQueued
    // waiting, the rest waits for the next call.
    void probe(const std::vector<NatTarget>& targets, bool asked = false);
    // The type known for a line ("—" until measured).
    nattype::NatType typeOf(const std::string& key) const;

private:
    struct Known {
        nattype::NatType type = nattype::NatType::Unknown;
        std::optional<Clock::time_point> at;  // when measured
        bool busy = false;                    // queued or being measured
    };
    void run();

    Sink m_sink;
    Measure m_measure;
    mutable std::mutex m_lock;  // guards everything below; signalled through m_wake
    std::condition_variable m_wake;
    std::deque<NatTarget> m_queue;
    std::map<std::string, Known> m_known;
    std::string m_user, m_password, m_server;
    std::uint64_t m_generation = 0;  // bumped by setAccount: results of older accounts are dropped
    bool m_stop = false;
    std::atomic<bool> m_cancel{false};  // m_stop for the measurements themselves
    int m_threadCount = 0;
    std::vector<std::thread> m_threads;
};

}  // namespace norvela
