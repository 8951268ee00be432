// The engine's server pool and its rotation.
#include "proxyengine/line_pool.h"

#include <json/json.h>

#include <algorithm>
#include <memory>

namespace norvela::proxyengine {

namespace {

// Strings pass through and whole numbers become decimal text, so port 2080 and port "2080" both
// give "2080". A missing key, null, object or array gives an empty string, which parseLineBatch
// takes as absent.
std::string scalarText(const Json::Value& v) {
    if (v.isString()) return v.asString();
    if (v.isIntegral()) return v.isUInt64() ? std::to_string(v.asUInt64()) : std::to_string(v.asInt64());
    return {};
}

}  // namespace

std::optional<std::vector<PoolLine>> parseLineBatch(std::string_view codestr, std::string* error) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string why;
    if (!reader->parse(codestr.data(), codestr.data() + codestr.size(), &root, &why)) {
        if (error) *error = "not JSON: " + why;
        return std::nullopt;
    }
    if (!root.isArray()) {
        if (error) *error = "not an array";
        return std::nullopt;
    }
    std::vector<PoolLine> lines;
    for (const auto& item : root) {
        // Looking up a key is only valid on an object or null, so numbers, texts and arrays are
        // passed over before the fields are read.
        if (!item.isObject()) continue;
        PoolLine line{scalarText(item["ip"]), scalarText(item["port"]), scalarText(item["city"]), scalarText(item["isp"])};
        // Only ip and port are needed, as together they make the address: an ip of {"a":1} drops
        // the element, while a city of [1] merely leaves the city empty.
        if (line.ip.empty() || line.port.empty()) continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

// The result points into m_lines, so it holds only under the lock and until the vector changes.
// The set answers a miss without walking the lines.
const PoolLine* LinePool::findAddressLocked(const std::string& address) const {
    if (!m_addresses.contains(address)) return nullptr;
    for (const auto& line : m_lines) {
        if (line.address() == address) return &line;
    }
    return nullptr;
}

bool LinePool::downLocked(const std::string& address) const {
    const auto it = m_health.find(address);
    return it != m_health.end() && it->second.down;
}

// A line without a health entry counts as usable, so a fresh line can be given out before anything
// was measured.
bool LinePool::usableLocked(const std::string& address, Traffic kind) const {
    const auto it = m_health.find(address);
    return it == m_health.end() || (!it->second.down && !it->second.refused[static_cast<int>(kind)]);
}

bool LinePool::anyUsableLocked(Traffic kind) const {
    return std::any_of(m_lines.begin(), m_lines.end(), [&](const PoolLine& l) { return usableLocked(l.address(), kind); });
}

std::size_t LinePool::add(const std::vector<PoolLine>& lines) {
    const std::lock_guard lock(m_poolLock);
    std::size_t added = 0;
    for (const auto& line : lines) {
        if (m_addresses.contains(line.address())) {
            auto same = std::find_if(m_lines.begin(), m_lines.end(),
                                     [&](const PoolLine& l) { return l.ip == line.ip && l.port == line.port; });
            // Only city and isp can differ here. The address stays the same, so the address set,
            // health and assignments keyed by it still fit.
            if (same != m_lines.end()) *same = line;
            continue;
        }
        // At the cap the first new line ends the batch, and whatever follows it is not looked at.
        if (m_lines.size() >= kMaxLines) break;
        m_lines.push_back(line);
        m_addresses.insert(line.address());
        ++added;
    }
    return added;
}

// Assignments to a removed line stay in m_assigned; lineFor finds the address gone and chooses
// again.
std::size_t LinePool::removeIp(std::string_view ip) {
    const std::lock_guard lock(m_poolLock);
    std::size_t removed = 0;
    for (std::size_t i = 0; i < m_lines.size();) {
        if (m_lines[i].ip != ip) {
            ++i;
            continue;
        }
        // Both erasures read the address from the element, so they come before it leaves the
        // vector.
        m_addresses.erase(m_lines[i].address());
        m_health.erase(m_lines[i].address());
        m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(i));
        // With three lines and m_next at 2, removing index 0 slides the third line to index 1, and
        // m_next follows it there.
        if (i < m_next) --m_next;  // the rotation goes on where it was
        ++removed;
    }
    if (m_next >= m_lines.size()) m_next = 0;
    return removed;
}

bool LinePool::empty() const {
    const std::lock_guard lock(m_poolLock);
    return m_lines.empty();
}

std::size_t LinePool::size() const {
    const std::lock_guard lock(m_poolLock);
    return m_lines.size();
}

std::vector<PoolLine> LinePool::lines() const {
    const std::lock_guard lock(m_poolLock);
    return m_lines;
}

// Gives null only for an empty pool, since the last rotation accepts any line. The pointer is good
// only while the lock is held.
const PoolLine* LinePool::chooseLocked(Traffic kind, bool forProgram) {
    if (m_lines.empty()) return nullptr;
    // A program keeps one exit address for both kinds, so for a program a line that carries
    // both is preferred to one that refuses the other kind.
    const Traffic other = kind == Traffic::Tcp ? Traffic::Udp : Traffic::Tcp;
    const auto carriesBoth = [&](const PoolLine& l) {
        return usableLocked(l.address(), kind) && (!forProgram || usableLocked(l.address(), other));
    };
    const auto carries = [&](const PoolLine& l) { return usableLocked(l.address(), kind); };
    // The fastest line that was measured and can carry this kind.
    const auto fastest = [&](const std::function<bool(const PoolLine&)>& fits) -> const PoolLine* {
        const PoolLine* best = nullptr;
        std::chrono::microseconds bestTime{};
        for (const auto& line : m_lines) {
            const auto it = m_health.find(line.address());
            // Unmeasured lines are passed over, so they get no turn here while a measured line
            // fits.
            if (it == m_health.end() || !fits(line) || !it->second.handshake) continue;
            // The comparison is strict, so of two equal times the line earlier in the pool wins.
            if (!best || *it->second.handshake < bestTime) {
                best = &line;
                bestTime = *it->second.handshake;
            }
        }
        return best;
    };
    // For a program, a 900 us line that carries both kinds beats a 100 us line that refuses the
    // other one. Without a program both passes test the same thing.
    if (const PoolLine* best = fastest(carriesBoth)) return best;
    if (const PoolLine* best = fastest(carries)) return best;
    // Nothing measured yet: rotation over the lines that can carry this kind; failing that
    // over the lines that answer at all (a refusal is then tried again), and failing that
    // over all of them, so a program still has a line to be reported with.
    const auto rotate = [this](const std::function<bool(const PoolLine&)>& fits) -> const PoolLine* {
        // One lap at most. A lap that finds nothing ends where it began, so the next, looser pass
        // starts from the same position.
        for (std::size_t tried = 0; tried < m_lines.size(); ++tried) {
            if (m_next >= m_lines.size()) m_next = 0;
            const PoolLine& line = m_lines[m_next];
            m_next = (m_next + 1) % m_lines.size();
            if (fits(line)) return &line;
        }
        return nullptr;
    };
    if (const PoolLine* line = rotate(carriesBoth)) return line;
    if (const PoolLine* line = rotate(carries)) return line;
    if (const PoolLine* line = rotate([&](const PoolLine& l) { return !downLocked(l.address()); })) return line;
    return rotate([](const PoolLine&) { return true; });
}

std::optional<PoolLine> LinePool::lineFor(const ProcessKey& process, Traffic kind) {
    const std::lock_guard lock(m_poolLock);
    if (m_lines.empty()) return std::nullopt;
    if (auto it = m_assigned.find(process); it != m_assigned.end()) {
        if (const PoolLine* line = findAddressLocked(it->second)) {
            // A program keeps its exit address for life unless its line fails it and another
            // line can do better.
            if (usableLocked(line->address(), kind)) return *line;
            // The program's line is up but refuses this kind, and so does every other line that is
            // up: moving would gain nothing.
            if (!anyUsableLocked(kind) && !downLocked(line->address())) return *line;
            // What is left is a line that is down, or one that refuses while another could carry.
            // The program stays only if all lines are down; otherwise it moves, even to a line
            // that is up but refuses this kind.
            bool everyLineDown = true;
            for (const auto& l : m_lines) everyLineDown = everyLineDown && downLocked(l.address());
            if (everyLineDown) return *line;
        }
    }
    const PoolLine* line = chooseLocked(kind, true);
    // The pool is not empty here, so line is not null. An existing entry is left as it was, which
    // lets the old address be compared with the new one.
    auto [entry, fresh] = m_assigned.try_emplace(process, line->address());
    if (!fresh && entry->second != line->address()) {
        entry->second = line->address();
        m_moves.fetch_add(1, std::memory_order_relaxed);
    }
    return *line;
}

std::optional<std::string> LinePool::assignedLine(const ProcessKey& process) const {
    const std::lock_guard lock(m_poolLock);
    const auto it = m_assigned.find(process);
    if (it == m_assigned.end()) return std::nullopt;
    return it->second;
}

// While no usable line has been measured this advances the same rotation that programs draw from.
std::optional<PoolLine> LinePool::bestLine(Traffic kind) {
    const std::lock_guard lock(m_poolLock);
    const PoolLine* line = chooseLocked(kind, false);
    if (!line) return std::nullopt;
    return *line;
}

void LinePool::retain(const std::set<ProcessKey>& alive) {
    const std::lock_guard lock(m_poolLock);
    std::erase_if(m_assigned, [&](const auto& entry) { return !alive.contains(entry.first); });
}

void LinePool::recordHandshake(const std::string& address, std::chrono::microseconds took) {
    // The change is noted under the lock and reported after it is released, because the mutex is
    // not recursive and a listener that asks the pool something would otherwise block.
    bool cameBack = false;
    {
        const std::lock_guard lock(m_poolLock);
        // A late result for a removed line must not create a health entry, or the line would
        // inherit it when added again.
        if (!m_addresses.contains(address)) return;
        Health& h = m_health[address];
        cameBack = h.down;
        h.down = false;
        // Smoothed, so one slow handshake does not send every new program elsewhere.
        h.handshake = h.handshake ? (*h.handshake * 3 + took) / 4 : took;
    }
    if (cameBack && m_healthListener) m_healthListener();
}

// The measured time is kept while the line is down; usableLocked is what holds it back from new
// choices.
void LinePool::markDown(const std::string& address) {
    bool wentDown = false;
    {
        const std::lock_guard lock(m_poolLock);
        if (!m_addresses.contains(address)) return;
        // A line seen for the first time gets an entry that starts as up, so its first failure
        // counts as a change.
        wentDown = !m_health[address].down;
        m_health[address].down = true;
    }
    if (wentDown && m_healthListener) m_healthListener();
}

bool LinePool::isDown(const std::string& address) const {
    const std::lock_guard lock(m_poolLock);
    return downLocked(address);
}

bool LinePool::allDown() const {
    const std::lock_guard lock(m_poolLock);
    if (m_lines.empty()) return false;
    for (const auto& l : m_lines) {
        if (!downLocked(l.address())) return false;
    }
    return true;
}

void LinePool::markRefused(const std::string& address, Traffic kind) {
    bool changed = false;
    {
        const std::lock_guard lock(m_poolLock);
        if (!m_addresses.contains(address)) return;
        bool& refused = m_health[address].refused[static_cast<int>(kind)];
        changed = !refused;
        refused = true;
    }
    if (changed && m_healthListener) m_healthListener();
}

void LinePool::recordCarried(const std::string& address, Traffic kind) {
    bool changed = false;
    {
        const std::lock_guard lock(m_poolLock);
        const auto it = m_health.find(address);
        // No entry means no refusal was ever noted, so there is nothing to clear.
        if (it == m_health.end()) return;
        bool& refused = it->second.refused[static_cast<int>(kind)];
        changed = refused;
        refused = false;
    }
    if (changed && m_healthListener) m_healthListener();
}

bool LinePool::refuses(const std::string& address, Traffic kind) const {
    const std::lock_guard lock(m_poolLock);
    const auto it = m_health.find(address);
    return it != m_health.end() && it->second.refused[static_cast<int>(kind)];
}

// Never true together with allDown. One line down and the other up but refusing UDP gives true for
// UDP; both down gives false.
bool LinePool::noneCarries(Traffic kind) const {
    const std::lock_guard lock(m_poolLock);
    if (m_lines.empty()) return false;
    bool someUp = false;
    for (const auto& l : m_lines) {
        if (usableLocked(l.address(), kind)) return false;
        someUp = someUp || !downLocked(l.address());
    }
    return someUp;
}

std::optional<std::chrono::microseconds> LinePool::handshakeTime(const std::string& address) const {
    const std::lock_guard lock(m_poolLock);
    const auto it = m_health.find(address);
    // A line that was marked but never measured has an entry and still gives nullopt, through the
    // empty handshake below.
    if (it == m_health.end()) return std::nullopt;
    return it->second.handshake;
}

}  // namespace norvela::proxyengine
