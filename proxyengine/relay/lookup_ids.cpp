// Query ids of the shared lookup association.
#include "proxyengine/relay/lookup_ids.h"

namespace norvela::proxyengine::relay {

// At most 65535 of the 65536 possible ids are ever open, so the search for a free one in take can
// always end.
LookupIds::LookupIds(std::size_t capacity, Clock::duration lifetime)
    : m_capacity(capacity < 65536 ? capacity : 65535), m_lifetime(lifetime), m_random(std::random_device{}()) {}

// Stopping at the first unexpired entry relies on m_byAge being in expiry order, which holds while
// callers pass times that never go back, as the lifetime is fixed.
void LookupIds::expire(Clock::time_point now) {
    while (!m_byAge.empty() && m_byAge.front().first <= now) {
        const auto [expires, id] = m_byAge.front();
        m_byAge.pop_front();
        // The id may have been answered and taken again since: only its own entry goes.
        if (const auto it = m_open.find(id); it != m_open.end() && it->second.expires == expires) m_open.erase(it);
    }
}

std::optional<std::uint16_t> LookupIds::take(LookupAsker asker, std::uint16_t askerId, Clock::time_point now) {
    expire(now);
    // Checked after expire, so overdue queries free their places first, and before the loop below,
    // which needs a free id.
    if (m_open.size() >= m_capacity) return std::nullopt;
    std::uniform_int_distribution<int> pick(0, 65535);
    std::uint16_t id = 0;
    do id = static_cast<std::uint16_t>(pick(m_random));
    while (m_open.count(id));
    const Clock::time_point expires = now + m_lifetime;
    m_open[id] = {asker, askerId, expires};
    m_byAge.emplace_back(expires, id);
    return id;
}

std::optional<std::pair<LookupAsker, std::uint16_t>> LookupIds::answer(std::uint16_t id, Clock::time_point now) {
    expire(now);
    const auto it = m_open.find(id);
    if (it == m_open.end()) return std::nullopt;
    // Copied out before the erase, which invalidates the iterator.
    const auto result = std::make_pair(it->second.asker, it->second.askerId);
    m_open.erase(it);
    return result;
}

}  // namespace norvela::proxyengine::relay
