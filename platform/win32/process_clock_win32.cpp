// The process's creation time from GetProcessTimes, against the system time in the same
// 100-nanosecond units.
#include "platform/process_clock.h"

#include <windows.h>

namespace norvela::platform {

namespace {

std::int64_t fileTimeUnits(const FILETIME& t) {
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return static_cast<std::int64_t>(v.QuadPart);
}

}  // namespace

std::optional<std::int64_t> processAgeMilliseconds() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::int64_t age = fileTimeUnits(now) - fileTimeUnits(created);
    return age > 0 ? age / 10000 : 0;
}

}  // namespace norvela::platform
