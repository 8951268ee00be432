// The kernel plumbing: each step and its undo.
#include "proxyengine/plumbing/kernel_plumbing.h"

#include "proxyengine/plumbing/cgroup.h"
#include "proxyengine/plumbing/netfilter.h"
#include "proxyengine/pid_file.h"
#include "proxyengine/state_folder.h"

#include <algorithm>
#include <cctype>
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

// FNV-1a in 32 bits: the product wraps modulo 2^32 by design, and reading the bytes as unsigned
// char keeps values above 127 from being sign-extended. The result feeds marks and table numbers
// that a later run has to derive again, so a change here would keep that run from recognising what
// an earlier one left.
std::uint32_t fnv1a(const std::string& text) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

// Child directories by name, without links, since a link has its own d_type. The test on the
// leading dot drops "." and "..". A directory that cannot be opened gives the same empty list as
// one without children.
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

// Derives every name from the uid and the folder alone, so the same pair gives the same result in
// each run. With h = 0x12345678 the mark is 0x4b525678, the bypass mark 0x4b535678, the route
// table the same number as the mark, and the priority 9000 + 396 = 9396 (the range is 9000 to
// 9499). The two marks differ in their upper half, so they cannot be equal, and neither can be 0,
// which an undo record uses for "no rule".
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
    // Without a usable hierarchy m_mount stays empty. setUp then refuses to start, and
    // cleanLeftovers does not look for a group by name.
    if (const auto root = findCgroupRoot()) {
        m_mount = root->mount;
        m_nftPrefix = root->nftPrefix;
    }
}

// After an explicit tearDown, or a setUp that failed, the record is empty and this does nothing.
// Otherwise it still writes to the log and removes the record file, so the log and the record
// folder's descriptor must outlive this object.
KernelPlumbing::~KernelPlumbing() { tearDown(); }

// Writes the whole of m_record; the caller holds m_recordLock. Callers that are about to change
// the kernel must stop when this returns false, or the change would have no note to undo it by.
bool KernelPlumbing::saveLocked() {
    if (m_recordDir >= 0 && writeUndoRecord(m_recordDir, m_recordName, m_record)) return true;
    m_log.write("could not write the undo record " + m_recordName);
    return false;
}

// Works on a local record, not on m_record. A stored record that passes refusal() is undone as it
// stands, with gaps filled from the names; a missing one is rebuilt from the names; one that is
// unreadable or refused ends the call with nothing touched. An empty return can therefore mean
// "nothing found" as well as "left alone"; the log tells which.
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
        // The group is looked for where setUp would make it: an engine running in /a/b.scope gives
        // <mount>/a/b.scope/<group>. The root group "/" is turned into an empty string so that the
        // path gets no double slash.
        const auto own = groupOf(getpid());
        if (own && canonicalGroupPath(*own)) record.groupDir = m_mount + (*own == "/" ? "" : *own) + "/" + m_names.group;
        // The path built from the names passes the same check as one read from disk; if it fails,
        // only the group is dropped and the table and rule are still looked for.
        if (!refusal(record).empty()) record.groupDir.clear();
    }
    // A record from setUp's first save holds just the namespace and the group, so table and mark
    // can be empty in a valid record too. Filling them in does no harm when they were never made:
    // undoLocked asks whether the table exists before deleting it.
    if (record.table.empty()) record.table = m_names.table;
    if (record.mark == 0) {
        record.mark = m_names.mark;
        record.routeTable = m_names.routeTable;
        record.priority = m_names.priority;
    }
    // Tables and policy rules belong to one network namespace, while the group is a directory
    // reached through the mount. An empty table and a mark of 0 make undoLocked skip both network
    // steps here.
    if (!record.netns.empty() && record.netns != currentNetns()) {
        m_log.write("leftovers were made in " + record.netns + ", this is " + currentNetns() + "; only the group can go");
        record.table.clear();
        record.mark = 0;
    }
    std::string removed;
    const std::string group = record.groupDir;
    undoLocked(record, &removed);
    // Groups kept for running programs are found again from those programs by the next start.
    (void)group;
    removeFile(m_recordDir, m_recordName);
    return removed;
}

// Checks a record before anything acts on its paths and numbers. The return value is a phrase that
// completes the log line "the undo record ... names ...", for the first field that fails. An empty
// group, table or namespace and a mark of 0 mean "not made" and pass.
std::string KernelPlumbing::refusal(const UndoRecord& r) const {
    if (!r.groupDir.empty()) {
        // The engine's group sits under the cgroup the engine ran in, which is the user's
        // own: the same name, below a group of this user.
        const std::string relative =
            r.groupDir.rfind(m_mount + "/", 0) == 0 ? r.groupDir.substr(m_mount.size()) : std::string();
        // For "/u/grp" cut is 2 and the parent is "/u"; for "/grp" cut is 0 and the parent is the
        // root. A path outside the mount leaves relative empty: cut is then npos, cut + 1 wraps to
        // 0, and the empty name compared below cannot equal the group's name.
        const auto cut = relative.rfind('/');
        const std::string parent = cut == 0 ? "/" : relative.substr(0, cut == std::string::npos ? 0 : cut);
        const uid_t me = getuid();
        int parentFd = -1;
        // openGroup stands last so that it runs only on a path that passed the text checks, and so
        // that a refusal leaves no descriptor to close.
        if (m_mount.empty() || !canonicalGroupPath(relative) || relative.substr(cut + 1) != m_names.group ||
            (parentFd = openGroup(m_mount, parent, &me)) < 0)
            return "the group \"" + r.groupDir + "\"";
        close(parentFd);
    }
    // Each kept group goes through the group check above by way of a record holding nothing else,
    // so the recursion is one level deep. The empty string needs its own test because an empty
    // groupDir counts as "no group" and would pass.
    for (const std::string& kept : r.kept) {
        UndoRecord alone;
        alone.groupDir = kept;
        if (kept.empty() || !refusal(alone).empty()) return "the kept group \"" + kept + "\"";
    }
    if (!r.table.empty() && r.table != m_names.table) return "the table \"" + r.table + "\"";
    if (r.mark != 0 && (r.mark != m_names.mark || r.routeTable != m_names.routeTable || r.priority != m_names.priority))
        return "the policy rule of mark " + std::to_string(r.mark);
    static const std::regex netns("net:\\[[0-9]{1,20}\\]");
    if (!r.netns.empty() && !std::regex_match(r.netns, netns)) return "the network namespace \"" + r.netns + "\"";
    static const std::regex program("p[0-9]{1,10}-[0-9]{1,20}");
    const uid_t me = getuid();
    for (const auto& [pid, moved] : r.moved) {
        // The pattern allows no slash and no dot, so the name, once joined to the engine's
        // directory, stays a direct child of it.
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
            // openGroup answers -1 both for a missing group and for one of another owner. The
            // first open, without an owner, settles that the group is there, so a failure of this
            // second one points to the owner.
            const int owned = openGroup(m_mount, moved.fromGroup, &me);
            if (owned < 0) return "the original group \"" + moved.fromGroup + "\" of another user";
            close(owned);
        }
    }
    return {};
}

// Returns true only when the process really changed groups; in each other case it stays where it
// is. A startTicks of 0 accepts any start time, for a caller that has just read the pid from the
// group's own list. A process found outside `ours` is not touched, since something else has moved
// it already.
bool KernelPlumbing::restore(int pid, std::uint64_t startTicks, const std::string& to, const std::string& ours) {
    // The pidfd pins the process: if it is still alive after the checks, the checks were
    // about it and not about a process that took over its pid.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    bool moved = false;
    const auto start = startTicksOf(pid);
    const auto group = groupOf(pid);
    // Signal 0 delivers nothing and only tests that the pinned process still exists. It has to be
    // the last condition: the reads before it go by pid, and a process still alive afterwards is
    // the one they described.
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

// Undoes the table, then the rule and route, then the groups. A step that fails is logged and the
// next ones still run. The caller holds m_recordLock, and `removed`, when given, collects a
// comma-separated list for the log. Processes are not moved back here; their groups are kept
// instead.
void KernelPlumbing::undoLocked(UndoRecord& record, std::string* removed) {
    auto note = [&](const std::string& what) {
        if (removed) *removed += (removed->empty() ? "" : ", ") + what;
    };
    if (!record.table.empty() && tableExists(record.table)) {
        const std::string error = deleteTable(record.table);
        if (error.empty()) note("table " + record.table);
        else m_log.write("could not delete table " + record.table + ": " + error);
    }
    // The lookup decides just what the log mentions; the delete below is called for any mark other
    // than 0, whether or not the rule was found.
    if (record.mark != 0 && policyRuleExists(record.mark, record.routeTable)) note("policy rule");
    if (record.mark != 0) deletePolicyRoute(record.mark, record.routeTable, record.priority);

    // A socket stays in the group it was made in: a program's group that still holds running
    // processes stays for the next start to take over (its table then diverts it again), so
    // nothing of that program goes out directly. Empty groups go.
    std::vector<std::string> groups = record.kept;
    if (!record.groupDir.empty()) groups.insert(groups.begin(), record.groupDir);
    for (const std::string& group : groups) {
        if (!isDirectory(group)) continue;
        int kept = 0;
        // At most 20 passes of 50 ms, about one second per group, and only while some sub-group
        // refuses to go although it lists no process. With one running program and one that is
        // exiting, the first pass counts kept = 2 and waits; once the second is gone, a pass
        // counts 1, sees nothing exiting and stops.
        for (int attempt = 0; attempt < 20; ++attempt) {
            kept = 0;
            bool exiting = false;
            for (const std::string& sub : subDirectories(group)) {
                const std::string subDir = group + "/" + sub;
                // The kernel refuses to remove a cgroup that still has processes or child groups,
                // so rmdir is itself the test for empty and there is no gap between looking and
                // removing.
                if (rmdir(subDir.c_str()) == 0 || errno == ENOENT) continue;
                ++kept;
                // A process that is exiting stays listed for a moment.
                if (processesIn(subDir).empty()) exiting = true;
            }
            if (kept == 0 || !exiting) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (kept == 0 && (rmdir(group.c_str()) == 0 || errno == ENOENT)) note("group " + group);
        else m_log.write("group " + group + " kept for the next start: " + std::to_string(kept) +
                         " programs still run in it");
    }
    // A blank record makes a second undo harmless: tearDown returns at once when it finds m_record
    // empty and the plumbing inactive.
    record = UndoRecord{};
}

// Each change is preceded by a saved record that names it: first the group, then the table and
// rule. Only when table and IPv4 route stand does m_active become true, which lets the other
// methods act. A failure before that goes through fail(), which undoes what the record names and
// returns the reason.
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
    // Saved before the mkdir: an engine killed right after making the group leaves a record that
    // points to it.
    if (!saveLocked()) {
        m_record = UndoRecord{};
        return "cannot write the undo record";
    }
    // Leaves m_record blank and the record file gone, so a later tearDown has nothing to do. It
    // runs with m_recordLock already held and must not call a method that takes it.
    auto fail = [&](const std::string& why) {
        undoLocked(m_record, nullptr);
        removeFile(m_recordDir, m_recordName);
        return why;
    };
    if (mkdir(m_record.groupDir.c_str(), 0755) != 0 && errno != EEXIST)
        return fail("cannot make the group " + m_record.groupDir + ": " + std::strerror(errno));
    // One that was there (kept by an earlier engine) must be a plain group of this user's.
    if (const int fd = openGroup(m_mount, relative, &me); fd >= 0) {
        close(fd);
    } else {
        // The path is taken out of the record before fail() runs, otherwise undoLocked would try
        // to remove sub-groups inside a directory that is not this user's. The copy serves the
        // message.
        const std::string dir = std::exchange(m_record.groupDir, std::string());
        return fail("the group " + dir + " is not one of this user's");
    }
    // The engine's own group must stay at index 0: the loop that fills spec.keptGroups starts at 1
    // and treats the rest as taken over.
    m_ourGroups = {relative};
    for (const std::string& kept : keptGroupsElsewhere(relative)) {
        m_ourGroups.push_back(kept);
        m_record.kept.push_back(m_mount + kept);
    }

    m_record.table = m_names.table;
    m_record.mark = m_names.mark;
    m_record.routeTable = m_names.routeTable;
    m_record.priority = m_names.priority;
    if (!saveLocked()) return fail("cannot write the undo record");

    // nftables wants the path without its leading slash, hence substr(1), and the depth of the
    // group. The depth is the number of slashes: "/a/b.scope/grp" has three and lies three levels
    // below the root. The prefix is not counted.
    TableSpec spec{m_names.table, m_nftPrefix + relative.substr(1), m_names.mark, m_names.bypassMark, tcpPort, udpPort,
                   static_cast<unsigned>(std::count(relative.begin(), relative.end(), '/')), lookupTcpPort, lookupUdpPort,
                   tcp6Port, udp6Port, lookupTcp6Port, lookupUdp6Port};
    for (std::size_t i = 1; i < m_ourGroups.size(); ++i) {
        const std::string& kept = m_ourGroups[i];
        spec.keptGroups.emplace_back(m_nftPrefix + kept.substr(1),
                                     static_cast<unsigned>(std::count(kept.begin(), kept.end(), '/')));
    }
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
            // The table was loaded with the IPv6 ports, so it has to be switched to refusing. The
            // qualified name is needed because the member of the same name hides the free
            // function. With m_ipv6 false, that member does nothing later on.
            plumbing::setIpv6Refused(m_spec, true);
        }
    }
    // Must come before refreshLocked below, which returns at once while the plumbing is inactive.
    m_active = true;
    m_programsByGroupId.clear();
    m_programDirs.clear();
    m_releasedIds.clear();
    for (const std::string& group : m_ourGroups) adoptPrograms(m_mount + group);
    if (!m_programDirs.empty())
        m_log.write("took over " + std::to_string(m_programDirs.size()) + " programs kept by an earlier engine (" +
                    std::to_string(m_ourGroups.size()) + " groups)");
    // The new table holds no local networks yet. Without this reset, a second setUp on unchanged
    // networks would find them equal to the remembered ones and skip writing them.
    m_localNetworks.reset();
    refreshLocked();
    return {};
}

// Walks /proc for this user's processes and works back from the group of each. A process in
// /a/old.scope/<group>/p42-900 gives the engine group /a/old.scope/<group>, whose parent
// /a/old.scope must be the user's as well. The set drops duplicates, as many processes share one
// engine group. The result is empty when /proc cannot be read.
std::vector<std::string> KernelPlumbing::keptGroupsElsewhere(const std::string& own) const {
    std::set<std::string> found;
    const uid_t me = getuid();
    static const std::regex program("p[0-9]{1,10}-[0-9]{1,20}");
    DIR* d = opendir("/proc");
    if (!d) return {};
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps just the entries whose whole name is a positive number; "self" or "net" stop
        // strtol at the first character.
        if (pid <= 0 || *end != '\0') continue;
        struct stat st {};
        if (stat(("/proc/" + std::string(e->d_name)).c_str(), &st) != 0 || st.st_uid != me) continue;
        const auto group = groupOf(static_cast<int>(pid));
        if (!group) continue;
        const auto cut = group->rfind('/');
        if (cut == std::string::npos || cut == 0 || !std::regex_match(group->substr(cut + 1), program)) continue;
        const std::string engine = group->substr(0, cut);
        if (engine == own || found.contains(engine)) continue;
        const auto parentCut = engine.rfind('/');
        if (engine.substr(parentCut + 1) != m_names.group) continue;
        // The path goes into the table as nftables text: plain characters only.
        const bool plain = std::all_of(engine.begin(), engine.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-@:+=", c) != nullptr;
        });
        if (!plain || !canonicalGroupPath(engine)) continue;
        const std::string parent = parentCut == 0 ? "/" : engine.substr(0, parentCut);
        const int parentFd = openGroup(m_mount, parent, &me);
        const int engineFd = parentFd >= 0 ? openGroup(m_mount, engine, &me) : -1;
        if (parentFd >= 0) close(parentFd);
        if (engineFd < 0) {
            m_log.write("the group " + engine + " of process " + std::to_string(pid) + " is not one of this user's; not taken over");
            continue;
        }
        close(engineFd);
        found.insert(engine);
        if (found.size() >= 32) break;  // the table stays small whatever the processes say
    }
    closedir(d);
    return {found.begin(), found.end()};
}

// Rebuilds both maps from the directory names: "p42-900" becomes pid 42 with start tick 900. The
// top process need not be alive, as the key still names the program for the children it left. The
// inode is read from the descriptor that passed the owner check, so the id belongs to the very
// directory that was checked.
void KernelPlumbing::adoptPrograms(const std::string& engineDir) {
    static const std::regex program("p([0-9]{1,10})-([0-9]{1,20})");
    const uid_t me = getuid();
    const std::string relative = engineDir.substr(m_mount.size());
    for (const std::string& sub : subDirectories(engineDir)) {
        std::smatch m;
        if (!std::regex_match(sub, m, program)) continue;
        const int fd = openGroup(m_mount, relative + "/" + sub, &me);
        if (fd < 0) continue;
        struct stat st {};
        const bool ok = fstat(fd, &st) == 0;
        close(fd);
        if (!ok) continue;
        const ProcessKey key{static_cast<int>(std::stol(m[1].str())), std::stoull(m[2].str())};
        m_programsByGroupId[static_cast<std::uint64_t>(st.st_ino)] = key;
        m_programDirs[key] = engineDir + "/" + sub;
    }
}

// The added slash matters twice: "/a/grp2/p1-5" does not count as inside "/a/grp", and the
// engine's group itself does not count either, only what lies below it.
bool KernelPlumbing::inOurGroups(const std::string& group) const {
    return std::any_of(m_ourGroups.begin(), m_ourGroups.end(),
                       [&](const std::string& ours) { return group.rfind(ours + "/", 0) == 0; });
}

void KernelPlumbing::keepOnly(const std::vector<ProcessKey>& chosen) {
    const std::lock_guard lock(m_recordLock);
    if (!m_active) return;
    const std::set<ProcessKey> keep(chosen.begin(), chosen.end());
    // Collected first, because the loop that lets programs go erases from m_programDirs, which is
    // being walked here. An ended top process gives nullopt, which equals no start time, so its
    // program is not listed.
    std::vector<ProcessKey> leaving;
    for (const auto& [key, dir] : m_programDirs) {
        // A program whose top process ended keeps the rest of its processes where they are.
        if (!keep.contains(key) && startTicksOf(key.pid) == key.startTicks) leaving.push_back(key);
    }
    bool changed = false;
    for (const ProcessKey& key : leaving) {
        const std::string dir = m_programDirs[key];
        const std::string relative = dir.substr(m_mount.size());
        // Back where the program came from if this engine moved it, else to the group the
        // engine that made its group ran in (a group of this user's).
        std::string to = relative.substr(0, relative.rfind('/'));
        to = to.substr(0, to.rfind('/'));
        if (to.empty()) to = "/";
        // The start time is compared because the entry is found by pid alone, and a pid can be
        // used again. The whole program goes where its top process came from, children included.
        if (const auto it = m_record.moved.find(key.pid); it != m_record.moved.end() && it->second.startTicks == key.startTicks)
            to = it->second.fromGroup;
        int moved = 0;
        for (int pid : processesIn(dir)) {
            if (restore(pid, 0, to, relative)) ++moved;
        }
        // Entries are dropped only for processes that are now outside our groups; one that could
        // not go back keeps its entry, and with it its original group. The iterator returned by
        // erase keeps the walk valid.
        for (auto it = m_record.moved.begin(); it != m_record.moved.end();) {
            if (dir.ends_with("/" + it->second.program) && !inOurGroupsOf(it->first)) it = m_record.moved.erase(it);
            else ++it;
        }
        // The id has to be read while the directory exists. Sockets made in the group keep its id
        // after their process has left, and the entry in m_programsByGroupId stays, so
        // programOfFlow can still name the program for such a flow and report it as released.
        if (const auto id = groupId(dir)) m_releasedIds.insert(*id);
        rmdir(dir.c_str());
        m_programDirs.erase(key);
        changed = true;
        m_log.write("program " + std::to_string(key.pid) + " is no longer routed: " + std::to_string(moved) +
                    " processes left its group for " + to);
    }
    if (changed) saveLocked();
}

// The locking entry to refreshLocked. setUp calls that one directly because it already holds
// m_recordLock, and a std::mutex cannot be taken twice by one thread.
void KernelPlumbing::refreshLocalNetworks() {
    const std::lock_guard lock(m_recordLock);
    refreshLocked();
}

// m_localNetworks is set only after the table took the new lists, so a failed update is tried
// again at the next call, while an unchanged set costs no write to the table. An unreadable IPv4
// list leaves the table as it is; an unreadable IPv6 list counts as empty.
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

// Acts only if setUp got the IPv6 route in place. Without it the group's IPv6 is refused already,
// and lifting the refusal would lead to a route that is not there.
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
    m_programDirs.clear();
    m_releasedIds.clear();
    m_ourGroups.clear();
    if (!removed.empty()) m_log.write("routing undone: " + removed);
}

bool KernelPlumbing::active() const {
    const std::lock_guard lock(m_recordLock);
    return m_active;
}

// Nothing is remembered while inactive: lines given before setUp are dropped and have to be given
// again once it has succeeded.
void KernelPlumbing::setLines(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& lines) {
    const std::lock_guard lock(m_recordLock);
    if (!m_active) return;
    if (const std::string error = setLineAddresses(m_names.table, lines); !error.empty())
        m_log.write("could not update the lines' addresses in the table: " + error);
}

// Pid 4242 started at tick 98765 gives "p4242-98765"; the tick keeps a reused pid out of an older
// program's group. The patterns in refusal, keptGroupsElsewhere and adoptPrograms read this form
// back and have to change along with it.
std::string KernelPlumbing::subGroupName(const ProcessInfo& top) const {
    return "p" + std::to_string(top.pid) + "-" + std::to_string(top.startTicks);
}

void KernelPlumbing::forgetEndedLocked() {
    // A program's sub-group goes once none of its recorded processes lives and it is empty
    // (a child born there after the move may still run in it: then it all stays, and the
    // undo still knows where that child came from).
    std::set<std::string> ended, living;
    // A program with several recorded processes can land in both sets when some ended and some
    // run; the test against `living` below then keeps it.
    for (const auto& [pid, moved] : m_record.moved)
        (startTicksOf(pid) == moved.startTicks ? living : ended).insert(moved.program);
    bool changed = false;
    for (const std::string& sub : ended) {
        if (living.contains(sub) || sub.empty() || sub.find('/') != std::string::npos) continue;
        const std::string dir = m_record.groupDir + "/" + sub;
        // Read before the rmdir, since the id cannot be looked up afterwards. If the removal fails
        // because a process is still inside, the map and the record entries both stay.
        const auto id = groupId(dir);
        if (rmdir(dir.c_str()) != 0 && errno != ENOENT) continue;
        if (id) m_programsByGroupId.erase(*id);
        std::erase_if(m_record.moved, [&](const auto& entry) { return entry.second.program == sub; });
        changed = true;
    }
    std::erase_if(m_leftOut, [](const ProcessKey& k) { return startTicksOf(k.pid) != k.startTicks; });
    if (changed) saveLocked();
}

// Makes the program's sub-group, registers it, then moves the members one by one, noting each in
// the undo record first. Calling it again for the same program is normal: an existing directory is
// accepted and members already in one of our groups are skipped. A member that cannot be moved
// does not stop the others, but a record that cannot be written does.
bool KernelPlumbing::moveProgram(const ProcessInfo& top, const std::vector<ProcessInfo>& descendants) {
    const std::lock_guard lock(m_recordLock);
    if (!m_active) return false;
    // Every few moves, not at each: the look costs a read of /proc per moved process.
    if (++m_movesSinceForget >= 8) {
        m_movesSinceForget = 0;
        forgetEndedLocked();
    }
    const std::string sub = subGroupName(top);
    const std::string dir = m_record.groupDir + "/" + sub;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        m_log.write("cannot make " + dir + ": " + std::strerror(errno));
        return false;
    }
    // Registered before the first process is moved, so a connection opened right after its move
    // already finds its program. A program chosen again in a group that still exists stops
    // counting as released.
    if (const auto id = groupId(dir)) {
        m_programsByGroupId[*id] = top.key();
        m_releasedIds.erase(*id);
    }
    // emplace leaves an existing entry alone: a program adopted from an earlier engine's group
    // keeps that directory, and that is the one keepOnly empties later.
    m_programDirs.emplace(top.key(), dir);
    bool movedAny = false;
    std::vector<const ProcessInfo*> members{&top};
    for (const auto& d : descendants) members.push_back(&d);
    const uid_t me = getuid();
    for (const ProcessInfo* p : members) {
        const auto from = groupOf(p->pid);
        if (!from || inOurGroups(*from)) continue;  // gone, or ours already (perhaps kept across a restart)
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
                // The callback runs with m_recordLock held, so it must not call a method of this
                // object that takes the lock, such as active().
                m_onRightsShort();
            }
            continue;
        }
        close(fromFd);
        m_record.moved[p->pid] = {p->startTicks, *from, sub};
        // Saved before the move, so that a kill between the two leaves a note of where the process
        // came from. If saving fails, this process and those after it are not moved.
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

// The start time is read after the group: if it still matches, the pid had not passed to another
// process and the group read was this one's. Both reads of /proc are done before taking the lock.
bool KernelPlumbing::isMoved(const ProcessKey& process) const {
    const auto group = groupOf(process.pid);
    if (!group || startTicksOf(process.pid) != process.startTicks) return false;
    const std::lock_guard lock(m_recordLock);
    return m_active && inOurGroups(*group);
}

// Reads m_ourGroups without locking, for callers that already hold m_recordLock. A process that
// has ended counts as outside.
bool KernelPlumbing::inOurGroupsOf(int pid) const {
    const auto group = groupOf(pid);
    return group && inOurGroups(*group);
}

// The socket lookup runs before the lock is taken, so a slow one does not hold up moves or a
// teardown. nullopt covers both a socket that was not found and one in a group that belongs to no
// known program.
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
                                                        std::uint32_t destinationAddress, std::uint16_t destinationPort,
                                                        bool* released) {
    auto id = socketGroup(tcp, clientAddress, clientPort, destinationAddress, destinationPort);
    const std::lock_guard lock(m_recordLock);
    if (id) {
        // Written only when the socket's group was found, so the caller has to give *released a
        // value first. It can be true together with a returned program.
        if (released) *released = m_releasedIds.contains(*id);
        if (const auto it = m_programsByGroupId.find(*id); it != m_programsByGroupId.end()) return it->second;
    }
    return std::nullopt;
}

}  // namespace norvela::proxyengine::plumbing
