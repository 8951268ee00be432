/*
 * Keeps failure counts per account and per client, turns them into waiting times, and meters a
 * daily allowance per device. Callers pass in the current time, ask waitSeconds before an attempt
 * and report the outcome through failed or succeeded. Each class guards its maps with its own
 * mutex.
 */
#include "devservice/abuse_limits.h"

#include <algorithm>

namespace norvela::devservice {

std::int64_t SignInThrottle::waitOf(std::map<std::string, Failures>& map, const std::string& key, int free,
                                    std::int64_t now) {
    const auto it = map.find(key);
    if (it == map.end()) return 0;
    if (now - it->second.last >= kForgetSeconds) {
        map.erase(it);
        return 0;
    }
    const int over = it->second.count - free;
    if (over < 0) return 0;
    // With 5 free failures the 5th gives 30 s, the 6th 60 s, the 8th 240 s and the 9th the cap of
    // 300 s. The test for 9 keeps the shift small however high the count is.
    const std::int64_t wait =
        over >= 9 ? kMaxWaitSeconds : std::min<std::int64_t>(kFirstWaitSeconds << over, kMaxWaitSeconds);
    return std::max<std::int64_t>(0, it->second.last + wait - now);
}

std::int64_t SignInThrottle::waitSeconds(const std::string& account, const std::string& client, std::int64_t now) {
    std::lock_guard guard(m_lock);
    return std::max(waitOf(m_accounts, account, m_accountFree, now), waitOf(m_clients, client, m_clientFree, now));
}

void SignInThrottle::failed(const std::string& account, const std::string& client, std::int64_t now) {
    std::lock_guard guard(m_lock);
    for (auto* map : {&m_accounts, &m_clients}) {
        Failures& f = (*map)[map == &m_accounts ? account : client];
        if (f.count > 0 && now - f.last >= kForgetSeconds) f.count = 0;
        f.count = std::min(f.count + 1, 1'000'000);
        f.last = now;
    }
    // Old entries go, so a run of made-up names cannot fill the memory.
    if (m_accounts.size() + m_clients.size() > 100'000) {
        for (auto* map : {&m_accounts, &m_clients})
            std::erase_if(*map, [now](const auto& e) { return now - e.second.last >= kForgetSeconds; });
    }
}

void SignInThrottle::succeeded(const std::string& account) {
    std::lock_guard guard(m_lock);
    m_accounts.erase(account);
}

bool DailyQuota::take(const std::string& deviceId, std::int64_t amount, std::int64_t now) {
    const std::int64_t day = (now + 8 * 3600) / 86400;  // the service's day is China's
    std::lock_guard guard(m_lock);
    std::erase_if(m_used, [day](const auto& e) { return e.first.second != day; });
    std::int64_t& used = m_used[{deviceId, day}];
    // Comparing with what is left, and not adding first, keeps a huge amount from overflowing.
    if (amount < 0 || amount > m_perDay - used) return false;
    used += amount;
    return true;
}

}  // namespace norvela::devservice
