#include "app/start_options.h"

#include <atomic>

namespace norvela {
namespace {

std::atomic<bool> g_testMode{false};

}  // namespace

bool isTestSwitch(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) line.push_back(' ');
        line += arguments[i];
    }
    constexpr std::string_view kSwitch = "-test";
    if (line.size() != kSwitch.size()) return false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
        if (c != kSwitch[i]) return false;
    }
    return true;
}

void setTestMode(bool on) { g_testMode = on; }
bool testMode() { return g_testMode; }

}  // namespace norvela
