// The cgroup v2 side of choosing processes: where the hierarchy is mounted, which group a
// process is in, and moving processes. nftables names groups relative to /sys/fs/cgroup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace norvela::proxyengine::plumbing {

struct CgroupRoot {
    std::string mount;       // absolute mount point of the v2 hierarchy
    std::string nftPrefix;   // that mount as nftables writes it ("" or "unified/")
};

// nullopt when there is no v2 hierarchy, or it is not under /sys/fs/cgroup (nftables could
// not name our group then).
std::optional<CgroupRoot> findCgroupRoot();

// The v2 group of a process ("/a/b", "/" for the root); nullopt when it is gone.
std::optional<std::string> groupOf(int pid);
// Start time of a process in clock ticks since boot; nullopt when it is gone.
std::optional<std::uint64_t> startTicksOf(int pid);

// Writes pid into dir/cgroup.procs; errno-style text on failure ("" on success).
std::string moveProcess(int pid, const std::string& dir);
// The same through an open group directory.
std::string moveProcessAt(int pid, int groupFd);
// Opens the group at `path` (canonical, relative to the mount) one part at a time without
// following a link; -1 when it is missing or not a plain group. With ownedBy set, also -1
// unless its cgroup.procs belongs to that uid (a group the user may move processes into).
int openGroup(const std::string& mount, const std::string& path, const uid_t* ownedBy = nullptr);
std::vector<int> processesIn(const std::string& dir);
// The inode number of a group directory, which is the kernel's id for the group.
std::optional<std::uint64_t> groupId(const std::string& dir);

}  // namespace norvela::proxyengine::plumbing
