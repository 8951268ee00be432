// The engine's pid file and the "stop" start.
#include "proxyengine/pid_file.h"

#include "proxyengine/state_folder.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sstream>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace norvela::proxyengine {

bool writePidFile(int dir, const std::string& name, int pid) {
    return writeOwnFile(dir, name, std::to_string(pid) + "\n");
}

std::optional<int> readPidFile(int dir, const std::string& name) {
    const auto text = readOwnFile(dir, name, 64);
    if (!text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long pid = std::strtoll(text->c_str(), &end, 10);
    if (errno != 0 || end == text->c_str() || std::string_view(end) != (*end ? "\n" : "") || pid <= 1 || pid > 0x3fffffff)
        return std::nullopt;
    return static_cast<int>(pid);
}

void removePidFileIfOwn(int dir, const std::string& name, int pid) {
    if (readPidFile(dir, name) == pid) removeFile(dir, name);
}

namespace {

// Where /proc/<pid>/exe points, without the mark of a file replaced since it started.
std::string exePath(const std::string& link) {
    char buf[4096];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

std::string taskName(const std::string& path) {
    std::ifstream in(path);
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

bool runsSameExecutable(int pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    struct stat mine {}, theirs {};
    if (stat("/proc/self/exe", &mine) == 0 && stat(link.c_str(), &theirs) == 0 && mine.st_dev == theirs.st_dev &&
        mine.st_ino == theirs.st_ino) {
        return true;
    }
    // An engine started before its file was rebuilt still runs from the same path.
    const std::string path = exePath(link);
    if (!path.empty()) return path == exePath("/proc/self/exe");
    // An engine holding file capabilities is not dumpable: its exe link is closed even to
    // its own user. Its task name, readable by all, is what is left to go by.
    char probe[8];
    if (readlink(link.c_str(), probe, sizeof probe) < 0 && errno == EACCES) {
        const std::string theirs = taskName("/proc/" + std::to_string(pid) + "/comm");
        return !theirs.empty() && theirs == taskName("/proc/self/comm");
    }
    return false;
}

bool ownedByThisUser(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        long long id = 0;
        int count = 0;
        while (ids >> id) {
            if (id != static_cast<long long>(getuid())) return false;
            ++count;
        }
        return count == 4;
    }
    return false;
}

namespace {

int openPidfd(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
bool signalPidfd(int pidfd, int signal) { return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0; }
// Whether the process behind the pidfd still runs: not a zombie waiting for its parent, and
// its pid not reused (the pidfd would refuse the signal then).
bool alive(int pidfd, int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    if (state == 'Z' || state == 'X') return false;
    return signalPidfd(pidfd, 0) || errno == EPERM;
}

}  // namespace

bool stopRunningEngine(int dir, const std::string& name, EngineLog& log, int waitMs) {
    const auto pid = readPidFile(dir, name);
    if (!pid) {
        log.write("stop: no running engine recorded");
        return true;
    }
    // The pidfd pins the process: what is checked below is the process that gets the signal.
    const int pidfd = openPidfd(*pid);
    if (pidfd < 0 || *pid == getpid() || !ownedByThisUser(*pid) || !runsSameExecutable(*pid) || !alive(pidfd, *pid)) {
        log.write("stop: pid " + std::to_string(*pid) + " is not this user's engine; nothing to end");
        if (pidfd >= 0) close(pidfd);
        removePidFileIfOwn(dir, name, *pid);
        return true;
    }
    log.write("stop: ending engine pid " + std::to_string(*pid));
    signalPidfd(pidfd, SIGTERM);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    bool gone = false;
    while (Clock::now() < deadline && !(gone = !alive(pidfd, *pid))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!gone) {
        log.write("stop: engine did not end in time; killing it");
        signalPidfd(pidfd, SIGKILL);
        // A killed process can take a while to be gone (a large address space to tear down).
        for (int i = 0; i < 500 && !(gone = !alive(pidfd, *pid)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(pidfd);
    if (gone) {
        removePidFileIfOwn(dir, name, *pid);
        log.write("stop: engine ended");
    }
    return gone;
}

int takeInstanceLock(int dir, const std::string& name, int waitMs) {
    const int fd = openOwnFile(dir, name, O_RDWR);
    if (fd < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
    return -1;
}

}  // namespace norvela::proxyengine
