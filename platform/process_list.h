// Running processes of this machine: a snapshot of pid, parent pid and executable name,
// and forced termination of one process by pid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvela::platform {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::uint32_t parentPid = 0;
    std::string exeName;  // file name only, as the system reports it ("game.exe", "bash")
};

// Every process visible to this user at the moment of the call. Empty when the system
// refuses a snapshot.
std::vector<ProcessInfo> processSnapshot();

// Only the ids of the processes visible to this user: what a periodic check of which
// processes still run needs, without reading anything of each process.
std::vector<std::uint32_t> runningProcessIds();

// Ends the process at once (exit code 0 on Windows, SIGKILL here). False when it does not
// exist or may not be ended; never touches this process itself, nor (here) a process whose
// real user is not this process's, even when this process could.
bool killProcess(std::uint32_t pid);

// The full path of the process's executable file; empty when it has ended or may not be
// looked at (another user's process).
std::string processExePath(std::uint32_t pid);
// The file name a program called `base` has on this system ("Kestrune" here,
// "Kestrune.exe" on Windows).
std::string programFileName(std::string_view base);

}  // namespace norvela::platform
