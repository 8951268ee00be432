// When the relay handshakes with each line to learn its health: a new line at once, a line
// that answered after a long while, a failed one soon and then less and less often. Flows
// count as handshakes too, so a line in use is not probed on top.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvela::proxyengine::relay {

class ProbeSchedule {
public:
    using Clock = std::chrono::steady_clock;

    // upEvery: after a handshake that worked; downFirst: after a first failure, doubled at
    // each further failure up to downMax.
    ProbeSchedule(Clock::duration upEvery, Clock::duration downFirst, Clock::duration downMax);

    // The pool's lines now: new ones are due at once, gone ones are forgotten.
    void setLines(const std::vector<std::string>& addresses, Clock::time_point now);
    // A handshake with the line worked (up) or failed; returns when the line is due next
    // (nullopt for a line not in the schedule).
    std::optional<Clock::time_point> result(const std::string& address, bool up, Clock::time_point now);
    // The lines due by now + slack (slack gathers lines due close together into one wake-up).
    // Each is then not due again before its result, or before downMax passes without one.
    std::vector<std::string> takeDue(Clock::time_point now, Clock::duration slack);
    // When the next line is due; nullopt without lines.
    std::optional<Clock::time_point> next() const;

private:
    struct Entry {
        Clock::time_point due;
        int failures = 0;  // in a row
    };
    Clock::duration m_upEvery, m_downFirst, m_downMax;
    std::map<std::string, Entry> m_lines;
};

}  // namespace norvela::proxyengine::relay
