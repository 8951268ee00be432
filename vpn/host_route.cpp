/*
 * Picks the default gateway out of two textual forms of the IPv4 route table. Both parsers split
 * lines at blanks, keep the route with the smallest metric (the first one on a tie) and return an
 * empty string when none qualifies.
 */
#include "vpn/host_route.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <sstream>
#include <vector>

namespace norvela::vpn {

namespace {

// A carriage return counts as a blank, so a CRLF line does not end in a token like "25\r", which
// parseNumber would refuse.
std::vector<std::string> splitBlanks(std::string_view line) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) tokens.emplace_back(line.substr(start, i - start));
    }
    return tokens;
}

// The whole text must be a number that fits: "25x" fails on the end check. The value may be
// changed even then, so test the result first.
bool parseNumber(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string gatewayFromRoutePrint(std::string_view output) {
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    while (pos <= output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(pos, end - pos);
        if (line.find("0.0.0.0") != std::string_view::npos)
            for (auto& t : splitBlanks(line)) tokens.push_back(std::move(t));
        pos = end + 1;
    }
    constexpr std::uint64_t kNeverChosen = 9999999;
    std::uint64_t best = kNeverChosen;
    std::size_t bestAt = 0;
    for (std::size_t at = 4; at < tokens.size(); at += 5) {
        std::uint64_t metric = 0;
        if (!parseNumber(tokens[at], metric) || metric >= best) continue;
        best = metric;
        bestAt = at;
    }
    // Must come before the lookup: without a route bestAt is still 0 and bestAt - 2 would wrap
    // around.
    if (best == kNeverChosen) return {};
    const std::string& gateway = tokens[bestAt - 2];
    if (!gateway.empty() && std::isdigit(static_cast<unsigned char>(gateway[0]))) return gateway;
    return tokens[bestAt - 1];
}

std::string gatewayFromProcNetRoute(std::string_view table) {
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // header
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    std::string gateway;
    while (std::getline(in, line)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
        const std::vector<std::string> f = splitBlanks(line);
        // The size check comes first because f[7] needs eight fields.
        if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
        std::uint32_t gw = 0;
        std::uint64_t metric = 0;
        const auto [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), gw, 16);
        if (ec != std::errc() || end != f[2].data() + f[2].size() || gw == 0) continue;
        if (!parseNumber(f[6], metric) || metric >= best) continue;
        // For example 0101A8C0 has the low byte C0, then A8, 01 and 01, giving 192.168.1.1.
        best = metric;
        // The kernel prints the address in host order of a little-endian machine.
        gateway = std::to_string(gw & 0xFF) + "." + std::to_string((gw >> 8) & 0xFF) + "." +
                  std::to_string((gw >> 16) & 0xFF) + "." + std::to_string(gw >> 24);
    }
    return gateway;
}

bool isLoopbackAddress(std::string_view address) {
    return address.substr(0, 4) == "127.";
}

}  // namespace norvela::vpn
