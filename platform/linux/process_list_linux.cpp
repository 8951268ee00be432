// Running processes from /proc.
#include "platform/process_list.h"
#include <csignal>
#include <string>
#include <sys/syscall.h>

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace norvela::platform {
namespace {

bool parsePid(const char* text, std::uint32_t* pid) {
    if (!text || !*text) return false;
    std::uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > 0xFFFFFFFFu) return false;
    }
    *pid = static_cast<std::uint32_t>(value);
    return true;
}

// The executable's file name: the last part of /proc/<pid>/exe when it can be read, else
// the kernel's short name (which is cut to 15 characters).
std::string exeNameOf(std::uint32_t pid, const std::string& shortName) {
    const std::string path = processExePath(pid);
    if (path.empty()) return shortName;
    const auto cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string processExePath(std::uint32_t pid) {
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    static constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

std::vector<ProcessInfo> processSnapshot() {
    std::vector<ProcessInfo> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* entry = ::readdir(proc)) {
        std::uint32_t pid = 0;
        if (!parsePid(entry->d_name, &pid)) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        std::ifstream stat(dir + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) continue;  // ended meanwhile
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so take the
        // last ')' as its end.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        ProcessInfo info;
        info.pid = pid;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long long ppid = 0;
        rest >> state >> ppid;
        info.parentPid = ppid > 0 ? static_cast<std::uint32_t>(ppid) : 0;
        info.exeName = exeNameOf(pid, line.substr(open + 1, close - open - 1));
        out.push_back(std::move(info));
    }
    ::closedir(proc);
    return out;
}

std::vector<std::uint32_t> runningProcessIds() {
    // The numbered entries of /proc are the processes; their files stay unread.
    std::vector<std::uint32_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* entry = ::readdir(proc)) {
        std::uint32_t pid = 0;
        if (parsePid(entry->d_name, &pid)) out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

bool killProcess(std::uint32_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFFu || static_cast<pid_t>(pid) == ::getpid()) return false;
    // Only a process of this user, even when the client runs as root: the pid comes from a
    // report, and the pidfd makes sure the process checked is the one that gets the signal.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) return false;
    bool ours = false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            ours = std::strtoul(line.c_str() + 4, nullptr, 10) == static_cast<unsigned long>(::getuid());
            break;
        }
    }
    const bool killed = ours && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    ::close(pidfd);
    return killed;
}

std::string programFileName(std::string_view base) { return std::string(base); }

}  // namespace norvela::platform
