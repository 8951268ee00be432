// The engine's server pool: the lines the client handed over (code 6) less those it took
// back (code 8), how healthy each one is, and which line each routed program was given.
// Shared by the contract's loop (reports) and the relay (flows), so it guards itself.
#pragma once

#include "proxyengine/process_source.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace norvela::proxyengine {

// The two kinds of traffic a line carries; a line may refuse one and carry the other.
enum class Traffic { Tcp = 0, Udp = 1 };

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

    bool empty() const;
    std::size_t size() const;
    std::vector<PoolLine> lines() const;

    // The line of a program for a kind of traffic: the one it was given while that is still
    // in the pool, not down and not refusing that kind; otherwise the healthy line (for that
    // kind) with the lowest measured handshake time, or, while nothing was measured, the
    // next in rotation, a line that carries both kinds before one that refuses the other;
    // the program keeps the new one. When no line can carry that kind the
    // program keeps its line (a flow then tries it again). nullopt when the pool is empty.
    std::optional<PoolLine> lineFor(const ProcessKey& process, Traffic kind = Traffic::Tcp);
    // The ip:port a program was last given, if any.
    std::optional<std::string> assignedLine(const ProcessKey& process) const;
    // Counts the times a program was given another line than the one it had, so a holder of
    // a program's older choice can tell cheaply when to look again.
    std::uint64_t moves() const { return m_moves.load(std::memory_order_relaxed); }
    // The line a flow of no known program takes (same choice, nobody keeps it).
    std::optional<PoolLine> bestLine(Traffic kind = Traffic::Tcp);
    // Forgets the lines of processes that are not in alive.
    void retain(const std::set<ProcessKey>& alive);

    // Health, as the relay finds it. A handshake that worked marks the line up again.
    void recordHandshake(const std::string& address, std::chrono::microseconds took);
    void markDown(const std::string& address);
    bool isDown(const std::string& address) const;
    // Lines exist and every one of them is down.
    bool allDown() const;
    // The line answered a request of this kind with a refusal of its own (general failure,
    // not allowed, command not supported) or not at all: new flows of that kind go
    // elsewhere. A request of that kind it carries clears it.
    void markRefused(const std::string& address, Traffic kind);
    void recordCarried(const std::string& address, Traffic kind);
    bool refuses(const std::string& address, Traffic kind) const;
    // Lines exist, not every one is down, and none can carry this kind (each is down or
    // refuses it).
    bool noneCarries(Traffic kind) const;
    std::optional<std::chrono::microseconds> handshakeTime(const std::string& address) const;
    // Called (on the thread that saw it, outside the pool's lock) when a line goes down or
    // comes back, so a loop that waits for other things learns of it without polling. Set
    // before other threads use the pool.
    void setHealthListener(std::function<void()> listener) { m_healthListener = std::move(listener); }

private:
    struct Health {
        bool down = false;
        bool refused[2] = {false, false};  // by Traffic
        std::optional<std::chrono::microseconds> handshake;  // smoothed
    };
    const PoolLine* findAddressLocked(const std::string& address) const;
    const PoolLine* chooseLocked(Traffic kind, bool forProgram);
    bool downLocked(const std::string& address) const;
    bool usableLocked(const std::string& address, Traffic kind) const;
    bool anyUsableLocked(Traffic kind) const;

    mutable std::mutex m_poolLock;  // guards everything below
    std::vector<PoolLine> m_lines;
    std::unordered_set<std::string> m_addresses;  // ip:port of every line, for quick look-ups
    std::size_t m_next = 0;                        // next position of the rotation
    std::map<ProcessKey, std::string> m_assigned;  // process -> ip:port of its line
    std::map<std::string, Health> m_health;        // ip:port -> what the relay saw
    std::function<void()> m_healthListener;
    std::atomic<std::uint64_t> m_moves{0};
};

}  // namespace norvela::proxyengine
