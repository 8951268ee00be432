// Running other programs: system commands and the proxy engine. Every call takes an
// argument vector (program first, then its arguments), never one shell string, so no
// argument is ever interpreted by a shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvela::platform {

struct RunOptions {
    // Hidden children get no standard input and their output goes nowhere. The engine
    // started in test mode keeps the client's terminal (Windows: a visible window).
    bool detachOutput = true;
    // A program with a window of its own (the updater, the client started again by it)
    // shows that window; Windows otherwise starts children with their window hidden.
    bool showWindow = false;
    // Folder the child starts in; empty keeps the caller's current folder.
    std::string workDir;
};

// What a failed start returns from runHiddenAndWait.
inline constexpr int kRunFailed = -1;

// Starts the program hidden and waits for it without a time-out. Returns its exit code;
// a child killed by a signal gives 128 + the signal number; kRunFailed when it could not
// be started. A program name without a separator is looked up in PATH.
int runHiddenAndWait(const std::vector<std::string>& args, const RunOptions& options = {});

// As runHiddenAndWait, but waits at most timeoutMs: a program still running then is killed
// (forcibly) and reaped, and *timedOut is set. Its exit code otherwise.
int runHiddenAndWaitAtMost(const std::vector<std::string>& args, int timeoutMs, const RunOptions& options = {},
                           bool* timedOut = nullptr);

// Starts the program hidden and returns at once with its process id, or -1 when it could
// not be started. The child is reaped in the background when it ends, so the id only
// names it while it runs.
std::int64_t runHidden(const std::vector<std::string>& args, const RunOptions& options = {});

struct CapturedRun {
    bool started = false;
    int exitCode = kRunFailed;
    std::string output;  // standard output and standard error, as the child wrote them
};
// Starts the program hidden with standard output and standard error on one pipe, reads
// until the child closes it, and then collects its exit code.
CapturedRun runAndCapture(const std::vector<std::string>& args, const RunOptions& options = {});

// Kills (forcibly) every process of the current user whose executable file name matches
// the pattern ("*" and "?" wildcards, as "Kestrune*"), together with all their
// descendants. Never touches this process or other users' processes. Returns how many
// processes were signalled; 0 for an empty pattern.
int killProcessTreeByImageName(std::string_view imagePattern);

// `command` as it runs in a scope of its own that the user's service manager delegates to
// the user (systemd-run --user --scope -p Delegate=yes), where such a manager runs for this
// user; else `command` unchanged. The program keeps its pid and may then make cgroups of its
// own below its scope (the engine puts the programs it routes there).
std::vector<std::string> inDelegatedScope(std::vector<std::string> command);

}  // namespace norvela::platform
