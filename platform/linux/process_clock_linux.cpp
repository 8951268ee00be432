// The process's start from /proc/self/stat (clock ticks after boot), against CLOCK_BOOTTIME,
// the clock the kernel measures that start with.
#include "platform/process_clock.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <time.h>
#include <unistd.h>

namespace norvela::platform {

std::optional<std::int64_t> processAgeMilliseconds() {
    std::ifstream stat("/proc/self/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    // The name in brackets may hold blanks and brackets itself: the fields follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after the name; starttime is field 22.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    char* end = nullptr;
    const unsigned long long startTicks = std::strtoull(field.c_str(), &end, 10);
    if (end == field.c_str() || *end != '\0') return std::nullopt;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    timespec now{};
    if (ticksPerSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
    const std::int64_t nowMs = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    const std::int64_t startMs = static_cast<std::int64_t>(startTicks) * 1000 / ticksPerSecond;
    return nowMs >= startMs ? nowMs - startMs : 0;
}

}  // namespace norvela::platform
