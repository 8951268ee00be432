/*
 * Turns the command line and the environment into start choices: test mode, and the arguments Qt
 * gets. qtArguments builds a list closed by a null; addDesktopPlatform then extends that list when
 * desktopPlatform makes a choice. Both must run before the Qt application object reads the
 * arguments.
 */
#include "app/start_options.h"

#include <algorithm>
#include <atomic>
#include <string_view>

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
    // Equal length plus equal characters means the whole line matches: {"-test", "-x"} joins to 8
    // characters, not 5, and ends here.
    if (line.size() != kSwitch.size()) return false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Folds ASCII letters by hand, so the result does not depend on the locale.
        const char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
        if (c != kSwitch[i]) return false;
    }
    return true;
}

const char* desktopPlatform(const std::vector<char*>& qtArgs, const char* (*env)(const char*)) {
#if defined(_WIN32) || defined(__APPLE__)
    (void)qtArgs;
    (void)env;
    return nullptr;
#else
    auto set = [env](const char* name) {
        const char* value = env(name);
        return value && *value;
    };
    if (set("QT_QPA_PLATFORM")) return nullptr;
    for (const char* arg : qtArgs) {
        // The list may carry its closing null, and a string_view must not be built from it.
        if (!arg) break;
        const std::string_view a(arg);
        if (a == "-platform" || a == "--platform") return nullptr;
    }
    const char* session = env("XDG_SESSION_TYPE");
    const bool wayland = set("WAYLAND_DISPLAY") || (session && std::string_view(session) == "wayland");
    return wayland && set("DISPLAY") ? "xcb" : nullptr;
#endif
}

void addDesktopPlatform(std::vector<char*>& qtArgs, const char* (*env)(const char*)) {
    // Static and writable, because the list keeps these pointers after the call and Qt takes plain
    // char*.
    static char option[] = "-platform";
    static char xcb[] = "xcb";
    const char* choice = desktopPlatform(qtArgs, env);
    if (!choice) return;
    if (!qtArgs.empty() && qtArgs.back() == nullptr) qtArgs.pop_back();
    qtArgs.push_back(option);
    qtArgs.push_back(xcb);
    qtArgs.push_back(nullptr);
}

void setTestMode(bool on) { g_testMode = on; }
bool testMode() { return g_testMode; }

std::vector<char*> qtArguments(int argc, char** argv, bool elevated) {
    std::vector<char*> out;
    // Elevated keeps at most argv[0]; with argc 0 the result is just the null.
    const int keep = elevated ? std::min(argc, 1) : argc;
    for (int i = 0; i < keep; ++i) out.push_back(argv[i]);
    out.push_back(nullptr);  // argv[argc] is null, as Qt expects
    return out;
}

}  // namespace norvela
