// The client's NAT measurements of its lines, kept for the run.
#include "nattype/line_nat_prober.h"

#include "proxyengine/relay/socks5_association.h"

namespace norvela {

LineNatProber::LineNatProber(Sink sink, Measure measure, int threads)
    : m_sink(std::move(sink)), m_measure(std::move(measure))
{
    // The default refers to this object's m_cancel, so the destructor can cut a running
    // measurement short.
    if (!m_measure) {
        m_measure = [this](nattype::StunAddress line, const std::string& user, const std::string& password,
                           std::optional<nattype::StunAddress> server) {
            nattype::LineNatOptions options;
            options.timing.cancel = &m_cancel;
            return nattype::measureLine(line, user, password, server, options);
        };
    }
    m_threadCount = threads;  // started with the first measurement asked for
}

LineNatProber::~LineNatProber()
{
    {
        std::lock_guard guard(m_lock);
        m_stop = true;
        m_queue.clear();
    }
    // Must be set before the joins, or they would wait for the tests under way to run their full
    // time.
    m_cancel = true;
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
}

void LineNatProber::setAccount(const std::string& user, const std::string& password, const std::string& server)
{
    std::lock_guard guard(m_lock);
    // Setting the same values again keeps the results and does not disturb measurements under way.
    if (user == m_user && password == m_password && server == m_server) return;
    m_user = user;
    m_password = password;
    m_server = server;
    ++m_generation;
    m_queue.clear();
    m_known.clear();
}

void LineNatProber::probe(const std::vector<NatTarget>& targets, bool asked)
{
    const auto now = Clock::now();
    const auto repeat = asked ? std::chrono::duration_cast<Clock::duration>(kRepeatAsked)
                              : std::chrono::duration_cast<Clock::duration>(kRepeat);
    {
        std::lock_guard guard(m_lock);
        for (const auto& t : targets) {
            // Checked before the entry is touched: a target marked busy but not queued would never
            // be measured.
            if (m_queue.size() >= kMaxQueued) break;
            Known& k = m_known[t.key()];
            // A key seen for the first time has no time yet and so is due at once.
            if (k.busy || (k.at && now - *k.at < repeat)) continue;
            k.busy = true;
            m_queue.push_back(t);
        }
        // A run without a STUN server asks for nothing and so keeps no threads.
        if (!m_queue.empty() && m_threads.empty()) {
            // Started while the lock is held; the new threads wait for it in run() until this
            // block ends.
            for (int i = 0; i < m_threadCount; ++i) m_threads.emplace_back([this] { run(); });
        }
    }
    m_wake.notify_all();
}

nattype::NatType LineNatProber::typeOf(const std::string& key) const
{
    std::lock_guard guard(m_lock);
    const auto it = m_known.find(key);
    // Uses find, so asking about an unknown line leaves no entry behind.
    return it == m_known.end() ? nattype::NatType::Unknown : it->second.type;
}

void LineNatProber::run()
{
    for (;;) {
        NatTarget target;
        std::string user, password, server;
        std::uint64_t generation = 0;
        {
            std::unique_lock guard(m_lock);
            m_wake.wait(guard, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop) return;
            target = std::move(m_queue.front());
            m_queue.pop_front();
            // Copied under the lock together with the generation, so the slow measurement can run
            // unlocked on one consistent account.
            user = m_user;
            password = m_password;
            server = m_server;
            generation = m_generation;
        }
        const auto line = proxyengine::socks5::parseIpv4(target.ip, static_cast<std::uint16_t>(target.port));
        nattype::NatType type = nattype::NatType::Unknown;
        // Tests the original int, since the cast above wraps: 65616 would pass as port 80. A bad
        // target still gets a result, Unknown, and is not tried again before it is due.
        if (line && target.port > 0 && target.port <= 65535) {
            type = m_measure({line->address, line->port}, user, password, nattype::parseServer(server)).type;
        }
        const std::string key = target.key();
        {
            std::lock_guard guard(m_lock);
            if (m_stop) return;
            // Nothing is touched here: setAccount() emptied the map, and an entry now under this
            // key belongs to the new account. Clearing its busy flag could queue the line twice.
            if (generation != m_generation) continue;  // measured for an account no longer in use
            Known& k = m_known[key];
            k.busy = false;
            k.type = type;
            k.at = Clock::now();
        }
        // Called without the lock, so the sink may call typeOf() or probe() without a deadlock.
        m_sink(key, type);
    }
}

}  // namespace norvela
