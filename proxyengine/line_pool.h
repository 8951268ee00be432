// The engine's server pool: the lines the client handed over (code 6) less those it took
// back (code 8), and which line each routed process was given, in rotation.
#pragma once

#include "proxyengine/process_source.h"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace norvela::proxyengine {

struct PoolLine {
    std::string ip, port, city, isp;
    std::string address() const { return ip + ":" + port; }
    bool operator==(const PoolLine&) const = default;
};

// The lines of a code-6 "codestr": a JSON array of {ip, port, city, isp}. Elements without
// an ip or port are skipped; nullopt (with the reason) when the text is no array at all.
std::optional<std::vector<PoolLine>> parseLineBatch(std::string_view codestr, std::string* error = nullptr);

class LinePool {
public:
    // The client hands out at most a few thousand lines; more is someone else's flood.
    static constexpr std::size_t kMaxLines = 20000;

    // Adds lines in order; a known ip:port is updated in place. Returns how many were new.
    std::size_t add(const std::vector<PoolLine>& lines);
    // Removes every line with this IP address; returns how many went.
    std::size_t removeIp(std::string_view ip);

    bool empty() const { return m_lines.empty(); }
    std::size_t size() const { return m_lines.size(); }
    const std::vector<PoolLine>& lines() const { return m_lines; }

    // The line of a process: the one it was given, while that is still in the pool, else
    // the next in rotation. nullptr when the pool is empty.
    const PoolLine* lineFor(const ProcessKey& process);
    // Forgets the lines of processes that are not in alive.
    void retain(const std::set<ProcessKey>& alive);

private:
    const PoolLine* findAddress(const std::string& address) const;

    std::vector<PoolLine> m_lines;
    std::unordered_set<std::string> m_addresses;  // ip:port of every line, for quick look-ups
    std::size_t m_next = 0;                        // next position of the rotation
    std::map<ProcessKey, std::string> m_assigned;  // process -> ip:port of its line
};

}  // namespace norvela::proxyengine
