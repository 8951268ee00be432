#include "app/start_options.h"

#include <algorithm>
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

std::vector<char*> qtArguments(int argc, char** argv, bool elevated) {
    std::vector<char*> out;
    const int keep = elevated ? std::min(argc, 1) : argc;
    for (int i = 0; i < keep; ++i) out.push_back(argv[i]);
    out.push_back(nullptr);  // argv[argc] is null, as Qt expects
    return out;
}

}  // namespace norvela
