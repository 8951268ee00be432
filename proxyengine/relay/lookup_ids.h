// The query ids of name lookups the relay passes to its resolver: every routed program's
// lookups share one association, so two programs may pick the same id. Each query is sent on
// with an id of the relay's own (random, unused) and its answer goes back to the asker with
// the asker's id. A query unanswered within its lifetime is forgotten.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

namespace norvela::proxyengine::relay {

// Who asked: an IPv4 address (its 4 bytes first) or an IPv6 one, network order, and a port.
struct LookupAsker {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const LookupAsker&) const = default;
};

class LookupIds {
public:
    using Clock = std::chrono::steady_clock;
    explicit LookupIds(std::size_t capacity = 4096, Clock::duration lifetime = std::chrono::seconds(10));

    // The id to send the query with; nullopt while capacity queries are unanswered.
    std::optional<std::uint16_t> take(LookupAsker asker, std::uint16_t askerId, Clock::time_point now);
    // Who asked the query sent with this id, and with which id; forgets it.
    std::optional<std::pair<LookupAsker, std::uint16_t>> answer(std::uint16_t id, Clock::time_point now);
    std::size_t waiting() const { return m_open.size(); }

private:
    struct Query {
        LookupAsker asker;
        std::uint16_t askerId = 0;
        Clock::time_point expires;
    };
    void expire(Clock::time_point now);

    std::size_t m_capacity;
    Clock::duration m_lifetime;
    std::unordered_map<std::uint16_t, Query> m_open;
    std::deque<std::pair<Clock::time_point, std::uint16_t>> m_byAge;
    std::mt19937 m_random;
};

// A DNS message's id (its first two bytes), read and written in place.
inline std::uint16_t lookupId(const std::uint8_t* message) {
    return static_cast<std::uint16_t>(message[0] << 8 | message[1]);
}
inline void setLookupId(std::uint8_t* message, std::uint16_t id) {
    message[0] = static_cast<std::uint8_t>(id >> 8);
    message[1] = static_cast<std::uint8_t>(id);
}
// A DNS header is 12 bytes; anything shorter is no lookup.
inline constexpr std::size_t kLookupHeader = 12;

}  // namespace norvela::proxyengine::relay
