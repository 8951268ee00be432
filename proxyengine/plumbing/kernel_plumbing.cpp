// The kernel plumbing: each step and its undo.
#include "proxyengine/plumbing/kernel_plumbing.h"

#include "proxyengine/plumbing/cgroup.h"
#include "proxyengine/plumbing/netfilter.h"
#include "proxyengine/pid_file.h"
#include "proxyengine/state_folder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace norvela::proxyengine::plumbing {

namespace {

std::uint32_t fnv1a(const std::string& text) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

std::vector<std::string> subDirectories(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_type == DT_DIR && e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

InstanceNames instanceNamesFor(uid_t uid, const std::string& engineFolder) {
    const std::uint32_t h = fnv1a(std::to_string(uid) + ":" + engineFolder);
    InstanceNames n;
    n.tag = instanceTag(uid, engineFolder);
    n.group = "kestrune-" + n.tag;
    n.table = "kestrune_" + n.tag;
    std::replace(n.table.begin(), n.table.end(), '-', '_');  // an nftables name takes no '-'
    n.mark = 0x4b520000u | (h & 0xffffu);
    n.bypassMark = 0x4b530000u | (h & 0xffffu);
    n.routeTable = 0x4b520000u + (h & 0xffffu);  // away from main (254), local (255) and small numbers
    n.priority = 9000u + (h % 500u);
    return n;
}

KernelPlumbing::KernelPlumbing(InstanceNames names, int recordDir, std::string recordName, EngineLog& log)
    : m_names(std::move(names)), m_recordDir(recordDir), m_recordName(std::move(recordName)), m_log(log) {
    if (const auto root = findCgroupRoot()) {
        m_mount = root->mount;
        m_nftPrefix = root->nftPrefix;
    }
}

KernelPlumbing::~KernelPlumbing() { tearDown(); }

bool KernelPlumbing::saveLocked() {
    if (m_recordDir >= 0 && writeUndoRecord(m_recordDir, m_recordName, m_record)) return true;
    m_log.write("could not write the undo record " + m_recordName);
    return false;
}

std::string KernelPlumbing::cleanLeftovers() {
    const std::lock_guard lock(m_recordLock);
    UndoRecord record;
    std::string why;
    if (auto stored = readUndoRecord(m_recordDir, m_recordName, &why)) {
        if (const std::string refused = refusal(*stored); !refused.empty()) {
            m_log.write("the undo record " + m_recordName + " names " + refused +
                        ", which this engine never makes; nothing undone, the record is left as it is");
            return {};
        }
        record = *stored;
    } else if (why != "missing") {
        m_log.write("the undo record " + m_recordName + " is left alone (" + why + "); nothing undone");
        return {};
    }
    // Without a record (killed between a change and its note) the names find the table and
    // the rule, and the group if it is under this process's own cgroup.
    if (record.groupDir.empty() && !m_mount.empty()) {
        const auto own = groupOf(getpid());
        if (own && canonicalGroupPath(*own)) record.groupDir = m_mount + (*own == "/" ? "" : *own) + "/" + m_names.group;
        if (!refusal(record).empty()) record.groupDir.clear();
    }
    if (record.table.empty()) record.table = m_names.table;
    if (record.mark == 0) {
        record.mark = m_names.mark;
        record.routeTable = m_names.routeTable;
        record.priority = m_names.priority;
    }
    if (!record.netns.empty() && record.netns != currentNetns()) {
        m_log.write("leftovers were made in " + record.netns + ", this is " + currentNetns() + "; only the group can go");
        record.table.clear();
        record.mark = 0;
    }
    std::string removed;
    const std::string group = record.groupDir;
    undoLocked(record, &removed);
    // A group that could not go (a process that may not be moved back) keeps its record for a later try.
    if (group.empty() || !isDirectory(group)) removeFile(m_recordDir, m_recordName);
    return removed;
}

std::string KernelPlumbing::refusal(const UndoRecord& r) const {
    if (!r.groupDir.empty()) {
        // The engine's group sits under the cgroup the engine ran in, which is the user's
        // own: the same name, below a group of this user.
        const std::string relative =
            r.groupDir.rfind(m_mount + "/", 0) == 0 ? r.groupDir.substr(m_mount.size()) : std::string();
        const auto cut = relative.rfind('/');
        const std::string parent = cut == 0 ? "/" : relative.substr(0, cut == std::string::npos ? 0 : cut);
        const uid_t me = getuid();
        int parentFd = -1;
        if (m_mount.empty() || !canonicalGroupPath(relative) || relative.substr(cut + 1) != m_names.group ||
            (parentFd = openGroup(m_mount, parent, &me)) < 0)
            return "the group \"" + r.groupDir + "\"";
        close(parentFd);
    }
    if (!r.table.empty() && r.table != m_names.table) return "the table \"" + r.table + "\"";
    if (r.mark != 0 && (r.mark != m_names.mark || r.routeTable != m_names.routeTable || r.priority != m_names.priority))
        return "the policy rule of mark " + std::to_string(r.mark);
    static const std::regex netns("net:\\[[0-9]{1,20}\\]");
    if (!r.netns.empty() && !std::regex_match(r.netns, netns)) return "the network namespace \"" + r.netns + "\"";
    static const std::regex program("p[0-9]{1,10}-[0-9]{1,20}");
    const uid_t me = getuid();
    for (const auto& [pid, moved] : r.moved) {
        if (!std::regex_match(moved.program, program)) return "the sub-group \"" + moved.program + "\"";
        // This engine moves only processes of its own user; a pid that now belongs to
        // another (reused, or never ours) makes the record a forgery or too old to trust.
        if (const auto start = startTicksOf(pid); start && *start == moved.startTicks && !ownedByThisUser(pid))
            return "process " + std::to_string(pid) + " of another user";
        if (!canonicalGroupPath(moved.fromGroup)) return "the original group \"" + moved.fromGroup + "\"";
        // A group that is gone (its scope ended) only keeps that process where it is; one
        // that is there must be the user's own, as every group this engine moves from is.
        if (const int fd = openGroup(m_mount, moved.fromGroup); fd >= 0) {
            close(fd);
            const int owned = openGroup(m_mount, moved.fromGroup, &me);
            if (owned < 0) return "the original group \"" + moved.fromGroup + "\" of another user";
            close(owned);
        }
    }
    return {};
}

bool KernelPlumbing::restore(int pid, std::uint64_t startTicks, const std::string& to, const std::string& ours) {
    // The pidfd pins the process: if it is still alive after the checks, the checks were
    // about it and not about a process that took over its pid.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    bool moved = false;
    const auto start = startTicksOf(pid);
    const auto group = groupOf(pid);
    if (start && (startTicks == 0 || *start == startTicks) && group && group->rfind(ours, 0) == 0 &&
        ownedByThisUser(pid) && syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) {
        const uid_t me = getuid();
        const int groupFd = canonicalGroupPath(to) ? openGroup(m_mount, to, &me) : -1;
        if (groupFd >= 0) {
            moved = moveProcessAt(pid, groupFd).empty();
            close(groupFd);
        }
        if (!moved) m_log.write("process " + std::to_string(pid) + " stays in " + *group + ": cannot go back to " + to);
    }
    close(pidfd);
    return moved;
}

void KernelPlumbing::undoLocked(UndoRecord& record, std::string* removed) {
    auto note = [&](const std::string& what) {
        if (removed) *removed += (removed->empty() ? "" : ", ") + what;
    };
    if (!record.table.empty() && tableExists(record.table)) {
        const std::string error = deleteTable(record.table);
        if (error.empty()) note("table " + record.table);
        else m_log.write("could not delete table " + record.table + ": " + error);
    }
    if (record.mark != 0 && policyRuleExists(record.mark, record.routeTable)) note("policy rule");
    if (record.mark != 0) deletePolicyRoute(record.mark, record.routeTable, record.priority);

    if (!record.groupDir.empty() && isDirectory(record.groupDir)) {
        const std::string ours = record.groupDir.substr(m_mount.size());  // "/kestrune-..."
        int restored = 0;
        // Each moved process back to where it came from, if it is still the same process in our group.
        for (const auto& [pid, moved] : record.moved) {
            if (restore(pid, moved.startTicks, moved.fromGroup, ours + "/")) ++restored;
        }
        // Children born in a program's group go where their program came from; a group
        // whose program is unknown keeps its processes (and stays, logged below).
        for (int attempt = 0; attempt < 20; ++attempt) {
            for (const std::string& sub : subDirectories(record.groupDir)) {
                const std::string subDir = record.groupDir + "/" + sub;
                std::string from;
                for (const auto& [pid, moved] : record.moved) {
                    if (moved.program == sub) from = moved.fromGroup;
                }
                if (!from.empty()) {
                    for (int pid : processesIn(subDir)) {
                        if (restore(pid, 0, from, ours + "/" + sub)) ++restored;
                    }
                }
                rmdir(subDir.c_str());
            }
            if (rmdir(record.groupDir.c_str()) == 0 || errno == ENOENT) {
                note("group " + record.groupDir);
                break;
            }
            // A process that is exiting stays listed for a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (isDirectory(record.groupDir)) m_log.write("group " + record.groupDir + " could not be removed: " + std::strerror(errno));
        if (restored > 0) note(std::to_string(restored) + " processes restored");
    }
    record = UndoRecord{};
}

std::string KernelPlumbing::setUp(std::uint16_t tcpPort, std::uint16_t udpPort, std::uint16_t lookupTcpPort,
                                  std::uint16_t lookupUdpPort, std::uint16_t tcp6Port, std::uint16_t udp6Port,
                                  std::uint16_t lookupTcp6Port, std::uint16_t lookupUdp6Port) {
    const std::lock_guard lock(m_recordLock);
    if (m_mount.empty()) return "no cgroup v2 hierarchy under /sys/fs/cgroup";
    // The groups go under the engine's own cgroup: inside the user's delegated tree, routed
    // programs keep their slice's limits and need no right over anybody else's groups.
    const auto own = groupOf(getpid());
    const uid_t me = getuid();
    const int ownFd = own && canonicalGroupPath(*own) ? openGroup(m_mount, *own, &me) : -1;
    if (ownFd < 0)
        return "rights: the engine's own cgroup " + own.value_or("?") +
               " is not this user's (start it in a delegated scope of the user's service manager)";
    close(ownFd);
    const std::string relative = (*own == "/" ? "" : *own) + "/" + m_names.group;
    m_record = UndoRecord{};
    m_record.netns = currentNetns();
    m_record.groupDir = m_mount + relative;
    if (!saveLocked()) {
        m_record = UndoRecord{};
        return "cannot write the undo record";
    }
    auto fail = [&](const std::string& why) {
        undoLocked(m_record, nullptr);
        removeFile(m_recordDir, m_recordName);
        return why;
    };
    if (mkdir(m_record.groupDir.c_str(), 0755) != 0 && errno != EEXIST)
        return fail("cannot make the group " + m_record.groupDir + ": " + std::strerror(errno));

    m_record.table = m_names.table;
    m_record.mark = m_names.mark;
    m_record.routeTable = m_names.routeTable;
    m_record.priority = m_names.priority;
    if (!saveLocked()) return fail("cannot write the undo record");

    TableSpec spec{m_names.table, m_nftPrefix + relative.substr(1), m_names.mark, m_names.bypassMark, tcpPort, udpPort,
                   static_cast<unsigned>(std::count(relative.begin(), relative.end(), '/')), lookupTcpPort, lookupUdpPort,
                   tcp6Port, udp6Port, lookupTcp6Port, lookupUdp6Port};
    if (const std::string error = loadTable(spec); !error.empty()) return fail("cannot load the nftables table: " + error);
    if (const std::string error = addPolicyRoute(m_names.mark, m_names.routeTable, m_names.priority); !error.empty())
        return fail("cannot add the policy route: " + error);
    m_spec = spec;
    m_ipv6 = false;
    if (tcp6Port != 0) {
        // Without IPv6 on this machine (or its route) the group's IPv6 stays refused.
        const std::string error = addPolicyRoute(m_names.mark, m_names.routeTable, m_names.priority, true);
        m_ipv6 = error.empty();
        if (!m_ipv6) {
            m_log.write("routed programs' IPv6 is refused: " + error);
            plumbing::setIpv6Refused(m_spec, true);
        }
    }
    m_active = true;
    m_localNetworks.reset();
    refreshLocked();
    return {};
}

void KernelPlumbing::refreshLocalNetworks() {
    const std::lock_guard lock(m_recordLock);
    refreshLocked();
}

void KernelPlumbing::refreshLocked() {
    if (!m_active) return;
    const auto networks = connectedNetworks();
    auto networks6 = connectedNetworks6();
    if (!networks) {
        m_log.write("could not read the directly connected networks");
        return;
    }
    if (!networks6) networks6.emplace();  // a kernel without IPv6
    auto both = std::make_pair(*networks, *networks6);
    if (both == m_localNetworks) return;
    if (const std::string error = setLocalNetworks(m_names.table, both.first, both.second); !error.empty()) {
        m_log.write("could not keep the local networks direct: " + error);
        return;
    }
    std::string text;
    for (const auto& n : both.first) {
        const std::uint32_t a = n.address;
        text += (text.empty() ? "" : ", ") + std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." +
                std::to_string(a >> 8 & 0xff) + "." + std::to_string(a & 0xff) + "/" + std::to_string(n.prefix);
    }
    for (const auto& n : both.second) {
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, n.address.data(), buf, sizeof buf);
        text += (text.empty() ? "" : ", ") + std::string(buf) + "/" + std::to_string(n.prefix);
    }
    m_localNetworks = std::move(both);
    m_log.write("directly connected networks go direct: " + (text.empty() ? std::string("none") : text));
}

void KernelPlumbing::setIpv6Refused(bool refused) {
    const std::lock_guard lock(m_recordLock);
    if (!m_active || !m_ipv6) return;
    if (const std::string error = plumbing::setIpv6Refused(m_spec, refused); !error.empty())
        m_log.write("could not change the IPv6 rules: " + error);
    else
        m_log.write(refused ? "routed programs' IPv6 is refused: the line cannot carry it"
                            : "routed programs' IPv6 goes through the line");
}

void KernelPlumbing::tearDown() {
    const std::lock_guard lock(m_recordLock);
    if (!m_active && m_record.empty()) return;
    std::string removed;
    undoLocked(m_record, &removed);
    removeFile(m_recordDir, m_recordName);
    m_active = false;
    m_programsByGroupId.clear();
    if (!removed.empty()) m_log.write("routing undone: " + removed);
}

bool KernelPlumbing::active() const {
    const std::lock_guard lock(m_recordLock);
    return m_active;
}

void KernelPlumbing::setLines(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& lines) {
    const std::lock_guard lock(m_recordLock);
    if (!m_active) return;
    if (const std::string error = setLineAddresses(m_names.table, lines); !error.empty())
        m_log.write("could not update the lines' addresses in the table: " + error);
}

std::string KernelPlumbing::subGroupName(const ProcessInfo& top) const {
    return "p" + std::to_string(top.pid) + "-" + std::to_string(top.startTicks);
}

bool KernelPlumbing::moveProgram(const ProcessInfo& top, const std::vector<ProcessInfo>& descendants) {
    const std::lock_guard lock(m_recordLock);
    if (!m_active) return false;
    const std::string sub = subGroupName(top);
    const std::string dir = m_record.groupDir + "/" + sub;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        m_log.write("cannot make " + dir + ": " + std::strerror(errno));
        return false;
    }
    if (const auto id = groupId(dir)) m_programsByGroupId[*id] = top.key();
    const std::string ours = m_record.groupDir.substr(m_mount.size());
    bool movedAny = false;
    std::vector<const ProcessInfo*> members{&top};
    for (const auto& d : descendants) members.push_back(&d);
    const uid_t me = getuid();
    for (const ProcessInfo* p : members) {
        const auto from = groupOf(p->pid);
        if (!from || from->rfind(ours + "/", 0) == 0) continue;  // gone, or ours already
        // Only from a group of the user's own: a program in a session scope of root's (a tty
        // or remote login) is left where it is; the client learns it once.
        const int fromFd = canonicalGroupPath(*from) ? openGroup(m_mount, *from, &me) : -1;
        if (fromFd < 0) {
            if (m_leftOut.insert(p->key()).second)
                m_log.write("process " + std::to_string(p->pid) + " (" + p->displayName() + ") is in " + *from +
                            ", outside this user's own groups: not routed");
            if (!m_rightsShortSent && m_onRightsShort) {
                m_rightsShortSent = true;
                m_rightsShortNow = true;
                m_onRightsShort();
            }
            continue;
        }
        close(fromFd);
        m_record.moved[p->pid] = {p->startTicks, *from, sub};
        if (!saveLocked()) {
            m_record.moved.erase(p->pid);
            return movedAny;
        }
        if (const std::string error = moveProcess(p->pid, dir); !error.empty()) {
            m_log.write("cannot move process " + std::to_string(p->pid) + ": " + error);
            // Its group and ours meet only above the user's tree.
            if ((error == std::strerror(EACCES) || error == std::strerror(EPERM)) && !m_rightsShortSent && m_onRightsShort) {
                m_rightsShortSent = true;
                m_rightsShortNow = true;
                m_onRightsShort();
            }
            m_record.moved.erase(p->pid);
            continue;
        }
        movedAny = true;
        m_log.write("routing process " + std::to_string(p->pid) + " (" + p->displayName() + ") from group " + *from);
    }
    return movedAny;
}

bool KernelPlumbing::isMoved(const ProcessKey& process) const {
    const std::lock_guard lock(m_recordLock);
    const auto it = m_record.moved.find(process.pid);
    return it != m_record.moved.end() && it->second.startTicks == process.startTicks;
}

std::optional<ProcessKey> KernelPlumbing::programOfFlow6(bool tcp, const Ipv6Address& clientAddress, std::uint16_t clientPort,
                                                         const Ipv6Address& destinationAddress, std::uint16_t destinationPort) {
    auto id = socketGroup6(tcp, clientAddress, clientPort, destinationAddress, destinationPort);
    const std::lock_guard lock(m_recordLock);
    if (id) {
        if (const auto it = m_programsByGroupId.find(*id); it != m_programsByGroupId.end()) return it->second;
    }
    return std::nullopt;
}

std::optional<ProcessKey> KernelPlumbing::programOfFlow(bool tcp, std::uint32_t clientAddress, std::uint16_t clientPort,
                                                        std::uint32_t destinationAddress, std::uint16_t destinationPort) {
    auto id = socketGroup(tcp, clientAddress, clientPort, destinationAddress, destinationPort);
    const std::lock_guard lock(m_recordLock);
    if (id) {
        if (const auto it = m_programsByGroupId.find(*id); it != m_programsByGroupId.end()) return it->second;
    }
    return std::nullopt;
}

}  // namespace norvela::proxyengine::plumbing
