#include "app/startup_phase.h"

#include "app/debug_log.h"
#include "platform/process_clock.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace norvela {

namespace {

struct ProcessStart {
    std::int64_t ageAtAnchor = 0;
    std::chrono::steady_clock::time_point anchor;
};

const ProcessStart& processStart() {
    // Thread-safe once: the loader's marks may come before or after the window's.
    static const ProcessStart start = [] {
        ProcessStart s;
        s.anchor = std::chrono::steady_clock::now();
        // Without the system's word the first mark counts as the start.
        s.ageAtAnchor = platform::processAgeMilliseconds().value_or(0);
        return s;
    }();
    return start;
}

}  // namespace

void markStartupPhase(const char* name) {
    const ProcessStart& start = processStart();
    const auto now = std::chrono::steady_clock::now();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - start.anchor);
    const auto at = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    debugOutput(std::string("startup-phase ") + (name ? name : "") + " " +
                std::to_string(start.ageAtAnchor + since.count()) + " at " + std::to_string(at.count()) + "\n");
}

}  // namespace norvela
