// cgroup v2 through its file system.
#include "proxyengine/plumbing/cgroup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace norvela::proxyengine::plumbing {

// Finds where the cgroup v2 tree is mounted, reads a process's group and start time from /proc,
// and moves processes by writing their pid to a group's "cgroup.procs". A group can be addressed
// by directory path or by a descriptor from openGroup, which walks a path of the form groupOf
// returns, beginning with a slash, below the mount. Lookups report failure as an empty optional or
// -1, while the moves return the system's reason, with an empty string for success.
std::optional<CgroupRoot> findCgroupRoot() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // "id parent major:minor root mountpoint options ... - fstype source superoptions"
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        // The number of optional fields before the dash varies, so the type is read from behind it
        // instead of by counting from the left.
        std::istringstream tail(line.substr(dash + 3));
        std::string fstype;
        tail >> fstype;
        if (fstype != "cgroup2") continue;
        std::istringstream head(line.substr(0, dash));
        std::string id, parent, dev, root, mountPoint;
        head >> id >> parent >> dev >> root >> mountPoint;
        if (root != "/") continue;  // a view into someone else's sub-tree
        const std::string base = "/sys/fs/cgroup";
        if (mountPoint == base) return CgroupRoot{mountPoint, ""};
        // A mount at /sys/fs/cgroup/unified gives the prefix "unified/". The slash in the
        // comparison keeps out a sibling such as /sys/fs/cgroup2.
        if (mountPoint.rfind(base + "/", 0) == 0) return CgroupRoot{mountPoint, mountPoint.substr(base.size() + 1) + "/"};
    }
    return std::nullopt;
}

std::optional<std::string> groupOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        // The v2 entry has hierarchy number 0 and no controller names, so "0::/a/b" yields "/a/b";
        // v1 lines are passed over.
        if (line.rfind("0::", 0) == 0) {
            std::string path = line.substr(3);
            // A group removed under the process reads " (deleted)"; it is still the group.
            if (const auto d = path.find(" (deleted)"); d != std::string::npos) path.resize(d);
            return path.empty() ? "/" : path;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> startTicksOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The name in brackets may itself hold spaces and brackets, so only the last one ends it
    // reliably.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // Fields after the name start at 3 (state); the start time is field 22.
    for (int i = 3; i < 22; ++i) rest >> field;
    // The loop has consumed fields 3 to 21, so the next is 22; a line that is too short fails the
    // stream and gives no value.
    std::uint64_t ticks = 0;
    if (!(rest >> ticks)) return std::nullopt;
    return ticks;
}

namespace {
// Writes the pid to an opened "cgroup.procs" and closes it; empty, or the system's reason.
std::string writePidAndClose(int fd, int pid) {
    // errno is still that of the caller's open, which is passed straight in as the argument; no
    // other call may come between.
    if (fd < 0) return std::strerror(errno);
    const std::string text = std::to_string(pid);
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved before close(), which may overwrite it.
    const int error = errno;
    close(fd);
    return ok ? std::string() : std::strerror(error);
}
}  // namespace

std::string moveProcess(int pid, const std::string& dir) {
    const std::string path = dir + "/cgroup.procs";
    return writePidAndClose(open(path.c_str(), O_WRONLY | O_CLOEXEC), pid);
}

// Goes through the group's descriptor, so renaming or replacing a directory on the path cannot
// redirect the move. groupFd stays open and remains the caller's.
std::string moveProcessAt(int pid, int groupFd) {
    return writePidAndClose(openat(groupFd, "cgroup.procs", O_WRONLY | O_NOFOLLOW | O_CLOEXEC), pid);
}

int openGroup(const std::string& mount, const std::string& path, const uid_t* ownedBy) {
    int fd = open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Skips the leading slash: "/a/b" opens "a" and then "b", and "/" stays at the mount. One part
    // at a time, because O_NOFOLLOW guards only the last part of a path.
    std::size_t at = 1;
    while (fd >= 0 && at < path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string part = path.substr(at, end - at);
        const int next = part.empty() || part == "." || part == ".."
                             ? -1
                             : openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        at = end + 1;
    }
    if (fd < 0) return -1;
    struct stat st {};
    // A directory without a regular "cgroup.procs" is not accepted as a group. The owner compared
    // is that file's, and a null ownedBy skips the comparison.
    if (fstatat(fd, "cgroup.procs", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (ownedBy && st.st_uid != *ownedBy)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A directory that cannot be read gives an empty list, just like a group without processes.
std::vector<int> processesIn(const std::string& dir) {
    std::vector<int> pids;
    std::ifstream in(dir + "/cgroup.procs");
    int pid = 0;
    while (in >> pid) pids.push_back(pid);
    return pids;
}

std::optional<std::uint64_t> groupId(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace norvela::proxyengine::plumbing
