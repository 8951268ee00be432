// Linux process snapshot and bound-port check, read from /proc.
#include "proxyengine/process_source.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace norvela::proxyengine {

namespace {

std::string baseName(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string readFile(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string out(limit, '\0');
    in.read(out.data(), static_cast<std::streamsize>(limit));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

bool parseStat(const std::string& stat, ProcessInfo& info) {
    // "pid (comm) state ppid ..." where comm may hold blanks and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    info.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    // Fields after comm start at 3 (state); ppid is 4 and starttime 22.
    for (int n = 3; n <= 22 && (rest >> field); ++n) {
        if (n == 4) info.ppid = std::atoi(field.c_str());
        if (n == 22) {
            info.startTicks = std::strtoull(field.c_str(), nullptr, 10);
            return true;
        }
    }
    return false;
}

}  // namespace

const std::string& ProcessInfo::displayName() const {
    if (!exeName.empty()) return exeName;
    if (!argv0Name.empty()) return argv0Name;
    return comm;
}

ProcProcessSource::ProcProcessSource(std::string procRoot) : m_procRoot(std::move(procRoot)) {}

std::vector<ProcessInfo> ProcProcessSource::snapshot() {
    std::vector<ProcessInfo> out;
    DIR* dir = opendir(m_procRoot.c_str());
    if (!dir) return out;
    const uid_t me = geteuid();
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
        const std::string base = m_procRoot + "/" + name;
        struct stat st {};
        if (stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
        ProcessInfo info;
        info.pid = std::atoi(name);
        if (!parseStat(readFile(base + "/stat", 4096), info)) continue;  // ended meanwhile
        char link[4096];
        const ssize_t n = readlink((base + "/exe").c_str(), link, sizeof link - 1);
        if (n > 0) {
            std::string exe(link, static_cast<size_t>(n));
            constexpr std::string_view deleted = " (deleted)";
            if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
                exe.resize(exe.size() - deleted.size());
            }
            info.exeName = baseName(exe);
        }
        const std::string cmdline = readFile(base + "/cmdline", 4096);
        info.argv0Name = baseName(std::string_view(cmdline.c_str()));
        out.push_back(std::move(info));
    }
    closedir(dir);
    return out;
}

std::optional<bool> udpPortBound(std::uint16_t port) {
    bool readAny = false;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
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
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
            const std::string addr = local.substr(0, colon);
            // 127.0.0.1 is stored little-endian as 0100007F; wildcards are all zeros;
            // ::ffff:127.0.0.1 and :: in the v6 table.
            const bool wildcard = addr.find_first_not_of('0') == std::string::npos;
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
