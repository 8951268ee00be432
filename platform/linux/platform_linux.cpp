// Linux side of the basic platform services.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvela::platform {

// Finds the folders the program uses and answers small questions about time, paths, output and the
// process itself. For the user's files, userFilesFolder keeps the program folder if
// folderIsUsersAlone accepts it, else takes userDataDir, and falls back to the program folder when
// that comes back empty. No function keeps state between calls.
std::string programDir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    const auto cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";
    return path.substr(0, cut);
}

std::string userDataDir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    std::string base;
    if (xdg && *xdg == '/') base = xdg;
    else if (home && *home == '/') base = std::string(home) + "/.local/share";
    else return {};
    const std::string dir = base + "/norvela";
    std::error_code ec;
    // The error code goes unread: if the base is still missing, mkdir below fails with ENOENT and
    // the result is empty.
    std::filesystem::create_directories(base, ec);
    // Made private from the start: no moment in which another user could look in.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st{};
    // EEXIST also covers a file or a link of that name; lstat does not follow links, so both are
    // refused here.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
    if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) return {};
    return dir;
}

bool folderIsUsersAlone(const std::string& folder) {
    struct stat st{};
    if (folder.empty() || lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Mode 0755 passes, 0775 does not.
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    // The mode bits alone don't show a read-only file system; access does.
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

std::string userFilesFolder(const std::string& programFolder) {
    if (folderIsUsersAlone(programFolder)) return programFolder;
    const std::string own = userDataDir();
    return own.empty() ? programFolder : own;
}

std::string_view pathSeparator() { return "/"; }

std::string_view lineBreak() { return "\n"; }

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // An empty folder gets no slash, or the name would become a path from the root.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::uint32_t tickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    // Wraps to 0 after 2^32 ms, about 49.7 days; unsigned subtraction still gives shorter
    // intervals correctly across the wrap.
    return static_cast<std::uint32_t>(ms);
}

LocalTime localTime() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::int64_t unixTime() { return static_cast<std::int64_t>(std::time(nullptr)); }

void debugOutput(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
}

bool debuggerAttached() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0) {
            // The number starts after the 10 characters of "TracerPid:"; 0 means no tracer.
            return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
        }
    }
    return false;
}

// Differing real and effective ids mark a setuid or setgid start.
bool runsElevated() { return geteuid() == 0 || getuid() != geteuid() || getgid() != getegid(); }

}  // namespace norvela::platform
