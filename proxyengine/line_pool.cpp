// The engine's server pool and its rotation.
#include "proxyengine/line_pool.h"

#include <json/json.h>

#include <algorithm>
#include <memory>

namespace norvela::proxyengine {

namespace {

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
        if (!item.isObject()) continue;
        PoolLine line{scalarText(item["ip"]), scalarText(item["port"]), scalarText(item["city"]), scalarText(item["isp"])};
        if (line.ip.empty() || line.port.empty()) continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

const PoolLine* LinePool::findAddress(const std::string& address) const {
    if (!m_addresses.contains(address)) return nullptr;
    for (const auto& line : m_lines) {
        if (line.address() == address) return &line;
    }
    return nullptr;
}

std::size_t LinePool::add(const std::vector<PoolLine>& lines) {
    std::size_t added = 0;
    for (const auto& line : lines) {
        if (m_addresses.contains(line.address())) {
            auto same = std::find_if(m_lines.begin(), m_lines.end(),
                                     [&](const PoolLine& l) { return l.ip == line.ip && l.port == line.port; });
            if (same != m_lines.end()) *same = line;
            continue;
        }
        if (m_lines.size() >= kMaxLines) break;
        m_lines.push_back(line);
        m_addresses.insert(line.address());
        ++added;
    }
    return added;
}

std::size_t LinePool::removeIp(std::string_view ip) {
    std::size_t removed = 0;
    for (std::size_t i = 0; i < m_lines.size();) {
        if (m_lines[i].ip != ip) {
            ++i;
            continue;
        }
        m_addresses.erase(m_lines[i].address());
        m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < m_next) --m_next;  // the rotation goes on where it was
        ++removed;
    }
    if (m_next >= m_lines.size()) m_next = 0;
    return removed;
}

const PoolLine* LinePool::lineFor(const ProcessKey& process) {
    if (m_lines.empty()) return nullptr;
    if (auto it = m_assigned.find(process); it != m_assigned.end()) {
        if (const PoolLine* line = findAddress(it->second)) return line;
    }
    if (m_next >= m_lines.size()) m_next = 0;
    const PoolLine& line = m_lines[m_next];
    m_next = (m_next + 1) % m_lines.size();
    m_assigned[process] = line.address();
    return &line;
}

void LinePool::retain(const std::set<ProcessKey>& alive) {
    std::erase_if(m_assigned, [&](const auto& entry) { return !alive.contains(entry.first); });
}

}  // namespace norvela::proxyengine
