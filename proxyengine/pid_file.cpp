// The engine's pid file and the "stop" start.
#include "proxyengine/pid_file.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace norvela::proxyengine {

bool writePidFile(const std::string& path, int pid) {
    const std::string temp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out) return false;
        out << pid << '\n';
        out.flush();
        if (!out) {
            std::remove(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

std::optional<int> readPidFile(const std::string& path) {
    std::ifstream in(path);
    long long pid = 0;
    if (!(in >> pid) || pid <= 1 || pid > 0x3fffffff) return std::nullopt;
    return static_cast<int>(pid);
}

void removePidFileIfOwn(const std::string& path, int pid) {
    if (readPidFile(path) == pid) std::remove(path.c_str());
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

bool stopRunningEngine(const std::string& pidPath, EngineLog& log, int waitMs) {
    const auto pid = readPidFile(pidPath);
    if (!pid) {
        log.write("stop: no running engine recorded");
        return true;
    }
    if (*pid == getpid() || !runsSameExecutable(*pid)) {
        log.write("stop: pid " + std::to_string(*pid) + " is not this engine any more; nothing to end");
        removePidFileIfOwn(pidPath, *pid);
        return true;
    }
    log.write("stop: ending engine pid " + std::to_string(*pid));
    kill(*pid, SIGTERM);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    while (Clock::now() < deadline) {
        if (!runsSameExecutable(*pid)) {
            removePidFileIfOwn(pidPath, *pid);
            log.write("stop: engine ended");
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    log.write("stop: engine did not end in time; killing it");
    kill(*pid, SIGKILL);
    // A killed process can take a while to be gone (a large address space to tear down).
    for (int i = 0; i < 500 && runsSameExecutable(*pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool gone = !runsSameExecutable(*pid);
    if (gone) removePidFileIfOwn(pidPath, *pid);
    return gone;
}

}  // namespace norvela::proxyengine
