// Linux process snapshot and bound-port check, read from /proc.
#include "proxyengine/process_source.h"

#include "proxyengine/proc_read.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace norvela::proxyengine {

namespace {

// A path without a separator comes back whole, and one that ends in a separator gives "". A
// Windows path works too: "C:\games\my game.exe" gives "my game.exe".
std::string baseName(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool parseStat(std::string_view stat, ProcessInfo& info) {
    // "pid (comm) state ppid ..." where comm may hold blanks and parentheses.
    const auto open = stat.find('(');
    // Searching from the end keeps a ')' inside the name: "7 (a) b) S 1" gives the name "a) b",
    // and the numbered fields start after the last one.
    const auto close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    info.comm = std::string(stat.substr(open + 1, close - open - 1));
    // Fields after comm start at 3 (state); ppid is 4 and starttime 22.
    std::size_t at = close + 1;
    // Each pass takes one blank-separated field. A line that ends before field 22 yields an empty
    // field and fails, so a half-read stat never passes for a process.
    for (int n = 3; n <= 22; ++n) {
        while (at < stat.size() && stat[at] == ' ') ++at;
        const std::size_t from = at;
        while (at < stat.size() && stat[at] != ' ' && stat[at] != '\n') ++at;
        if (from == at) return false;
        const std::string field(stat.substr(from, at - from));
        if (n == 4) info.ppid = std::atoi(field.c_str());
        if (n == 22) {
            info.startTicks = std::strtoull(field.c_str(), nullptr, 10);
            return true;
        }
    }
    return false;
}

// The first digit must be 1 to 9, which rejects "self", "0123" and an empty name.
bool isPid(const char* name) {
    return *name >= '1' && *name <= '9' && std::strspn(name, "0123456789") == std::strlen(name);
}

}  // namespace

// Falls back from the executable's name to the first command-line word, then to the task name. The
// reference points into this object and must not outlive it.
const std::string& ProcessInfo::displayName() const {
    if (!exeName.empty()) return exeName;
    if (!argv0Name.empty()) return argv0Name;
    return comm;
}

// Default for sources that only offer a snapshot: it costs a whole one and lists only the
// processes found there.
std::vector<int> ProcessSource::pids() {
    std::vector<int> out;
    for (const auto& p : snapshot()) out.push_back(p.pid);
    return out;
}

// The result follows the snapshot's order and holds a pid asked for twice once, whereas the /proc
// reader's override follows the order of the request and repeats it.
std::vector<ProcessInfo> ProcessSource::describe(const std::vector<int>& pids) {
    const std::set<int> wanted(pids.begin(), pids.end());
    std::vector<ProcessInfo> out;
    for (auto& p : snapshot()) {
        if (wanted.contains(p.pid)) out.push_back(std::move(p));
    }
    return out;
}

ProcProcessSource::ProcProcessSource(std::string procRoot) : m_procRoot(std::move(procRoot)) {}

// The caller must hold m_namesLock, because this reads and updates m_names. The pid text doubles
// as a folder name relative to rootFd.
std::optional<ProcessInfo> ProcProcessSource::readProcess(int rootFd, const char* pid, uid_t me) {
    // Other users' processes cost one look at their folder's owner.
    struct stat st {};
    if (fstatat(rootFd, pid, &st, 0) != 0 || st.st_uid != me) return std::nullopt;
    char path[64];
    char buffer[4096];
    std::snprintf(path, sizeof path, "%s/stat", pid);
    ProcessInfo info;
    info.pid = std::atoi(pid);
    // An unreadable stat has length 0, so parseStat finds no parenthesis and the process is left
    // out.
    if (!parseStat(std::string_view(buffer, readSmallFile(rootFd, path, buffer, sizeof buffer)), info))
        return std::nullopt;  // ended meanwhile
    // The same process (pid and start) under the same task name ran no other program since
    // it was last read: its names are known. An exec changes the task name.
    Names& known = m_names[info.pid];
    // The lookup above inserts a blank entry for a new pid; seen tells that apart from names that
    // were really stored.
    if (known.startTicks == info.startTicks && known.comm == info.comm && known.seen) {
        info.exeName = known.exeName;
        info.argv0Name = known.argv0Name;
        return info;
    }
    std::snprintf(path, sizeof path, "%s/exe", pid);
    // readlinkat adds no terminator, so only the returned length marks the end. On failure exeName
    // stays empty and displayName moves on to the next name.
    const ssize_t n = readlinkat(rootFd, path, buffer, sizeof buffer - 1);
    if (n > 0) {
        std::string_view exe(buffer, static_cast<std::size_t>(n));
        constexpr std::string_view deleted = " (deleted)";
        // Linux appends this mark to the link target once the executable's file is unlinked;
        // "/opt/x/my game.exe (deleted)" must still give "my game.exe".
        if (exe.size() > deleted.size() && exe.substr(exe.size() - deleted.size()) == deleted)
            exe.remove_suffix(deleted.size());
        info.exeName = baseName(exe);
    }
    std::snprintf(path, sizeof path, "%s/cmdline", pid);
    const std::size_t got = readSmallFile(rootFd, path, buffer, sizeof buffer - 1);
    // Arguments in cmdline are separated by NUL bytes, so the view built from the buffer ends
    // after the first one. The read left one byte free for this terminator, needed when the first
    // word fills the buffer or nothing was read.
    buffer[got] = '\0';
    info.argv0Name = baseName(std::string_view(buffer));
    known = Names{true, info.startTicks, info.comm, info.exeName, info.argv0Name};
    return info;
}

std::vector<ProcessInfo> ProcProcessSource::snapshot() {
    std::vector<ProcessInfo> out;
    // Held for the whole scan, as both readProcess and the pruning at the end change m_names.
    const std::lock_guard lock(m_namesLock);
    DIR* dir = opendir(m_procRoot.c_str());
    if (!dir) return out;
    // This descriptor belongs to dir: closedir closes it, so it needs no close of its own and must
    // not be used afterwards.
    const int rootFd = dirfd(dir);
    const uid_t me = geteuid();
    std::set<int> alive;
    while (dirent* entry = readdir(dir)) {
        if (!isPid(entry->d_name)) continue;
        alive.insert(std::atoi(entry->d_name));
        if (auto info = readProcess(rootFd, entry->d_name, me)) out.push_back(std::move(*info));
    }
    closedir(dir);
    // Drops the names of pids that no longer exist. Only a snapshot does this; describe just adds
    // entries, so without it the map would keep growing as pids come and go.
    std::erase_if(m_names, [&](const auto& entry) { return !alive.contains(entry.first); });
    return out;
}

std::vector<ProcessInfo> ProcProcessSource::describe(const std::vector<int>& pids) {
    std::vector<ProcessInfo> out;
    const std::lock_guard lock(m_namesLock);
    const int rootFd = open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return out;
    const uid_t me = geteuid();
    for (const int pid : pids) {
        const std::string name = std::to_string(pid);
        // Pids that have ended or belong to another user are silently left out, so the result can
        // be shorter than the request.
        if (auto info = readProcess(rootFd, name.c_str(), me)) out.push_back(std::move(*info));
    }
    close(rootFd);
    return out;
}

// Takes no lock, since it only lists folder names and never touches m_names.
std::vector<int> ProcProcessSource::pids() {
    std::vector<int> out;
    DIR* dir = opendir(m_procRoot.c_str());
    if (!dir) return out;
    while (dirent* entry = readdir(dir)) {
        if (isPid(entry->d_name)) out.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
    return out;
}

std::optional<bool> udpPortBound(std::uint16_t port) {
    bool readAny = false;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        // One missing table is no failure: the answer then rests on the other, and only when
        // neither opens is it nullopt.
        if (!in) continue;
        readAny = true;
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            // "  sl  local_address rem_address ...", local as HEXADDR:HEXPORT.
            std::istringstream fields(line);
            std::string slot, local;
            if (!(fields >> slot >> local)) continue;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The port is hexadecimal: "0100007F:1F90" is port 8080.
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
            const std::string addr = local.substr(0, colon);
            // 127.0.0.1 is stored little-endian as 0100007F; wildcards are all zeros;
            // ::ffff:127.0.0.1 and :: in the v6 table.
            const bool wildcard = addr.find_first_not_of('0') == std::string::npos;
            // The v6 table prints four 32-bit words, each in host byte order, so on a
            // little-endian machine ::1 ends in 01000000.
            if (wildcard || addr == "0100007F" || addr == "0000000000000000FFFF00000100007F" ||
                addr == "00000000000000000000000001000000") {
                return true;
            }
        }
    }
    if (!readAny) return std::nullopt;
    return false;
}

}  // namespace norvela::proxyengine
