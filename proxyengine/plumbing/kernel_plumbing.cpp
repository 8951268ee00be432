// The kernel plumbing: each step and its undo.
#include "proxyengine/plumbing/kernel_plumbing.h"

#include "proxyengine/plumbing/cgroup.h"
#include "proxyengine/plumbing/netfilter.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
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

InstanceNames instanceNamesFor(const std::string& engineFolder) {
    const std::uint32_t h = fnv1a(engineFolder);
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", h);
    InstanceNames n;
    n.group = std::string("kestrune-") + tag;
    n.table = std::string("kestrune_") + tag;
    n.mark = 0x4b520000u | (h & 0xffffu);
    n.bypassMark = 0x4b530000u | (h & 0xffffu);
    n.routeTable = 0x4b5200u + (h & 0xffu);  // away from main (254), local (255) and small numbers
    n.priority = 9000u + (h % 500u);
    return n;
}

KernelPlumbing::KernelPlumbing(InstanceNames names, std::string recordPath, EngineLog& log)
    : m_names(std::move(names)), m_recordPath(std::move(recordPath)), m_log(log) {
    if (const auto root = findCgroupRoot()) {
        m_mount = root->mount;
        m_nftPrefix = root->nftPrefix;
    }
}

KernelPlumbing::~KernelPlumbing() { tearDown(); }

bool KernelPlumbing::saveLocked() {
    if (writeUndoRecord(m_recordPath, m_record)) return true;
    m_log.write("could not write the undo record " + m_recordPath);
    return false;
}

std::string KernelPlumbing::cleanLeftovers() {
    const std::lock_guard lock(m_recordLock);
    UndoRecord record;
    if (auto stored = readUndoRecord(m_recordPath)) record = *stored;
    // Without a record (killed between a change and its note) the names still find it all.
    if (record.groupDir.empty() && !m_mount.empty()) record.groupDir = m_mount + "/" + m_names.group;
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
    undoLocked(record, &removed);
    std::remove(m_recordPath.c_str());
    return removed;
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
        const std::string mount = record.groupDir.substr(0, record.groupDir.rfind('/'));
        const std::string ours = record.groupDir.substr(mount.size());  // "/kestrune-..."
        auto destination = [&](const std::string& from) {
            const std::string dir = from == "/" ? mount : mount + from;
            return isDirectory(dir) ? dir : mount;
        };
        int restored = 0;
        // Each moved process back to where it came from, if it is still the same process in our group.
        for (const auto& [pid, moved] : record.moved) {
            const auto start = startTicksOf(pid);
            const auto group = groupOf(pid);
            if (!start || *start != moved.startTicks || !group || group->rfind(ours, 0) != 0) continue;
            if (moveProcess(pid, destination(moved.fromGroup)).empty()) ++restored;
        }
        // Children born in a program's group go where their program came from.
        for (int attempt = 0; attempt < 20; ++attempt) {
            bool busy = false;
            for (const std::string& sub : subDirectories(record.groupDir)) {
                const std::string subDir = record.groupDir + "/" + sub;
                std::string from = "/";
                for (const auto& [pid, moved] : record.moved) {
                    if (moved.program == sub) from = moved.fromGroup;
                }
                for (int pid : processesIn(subDir)) {
                    if (moveProcess(pid, destination(from)).empty()) ++restored;
                }
                if (rmdir(subDir.c_str()) != 0 && errno != ENOENT) busy = true;
            }
            for (int pid : processesIn(record.groupDir)) moveProcess(pid, mount);
            if (rmdir(record.groupDir.c_str()) == 0 || errno == ENOENT) {
                note("group " + record.groupDir);
                busy = false;
                break;
            }
            busy = true;
            // A process that is exiting stays listed for a moment.
            if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (isDirectory(record.groupDir)) m_log.write("group " + record.groupDir + " could not be removed: " + std::strerror(errno));
        if (restored > 0) note(std::to_string(restored) + " processes restored");
    }
    record = UndoRecord{};
}

std::string KernelPlumbing::setUp(std::uint16_t tcpPort, std::uint16_t udpPort) {
    const std::lock_guard lock(m_recordLock);
    if (m_mount.empty()) return "no cgroup v2 hierarchy under /sys/fs/cgroup";
    m_record = UndoRecord{};
    m_record.netns = currentNetns();
    m_record.groupDir = m_mount + "/" + m_names.group;
    if (!saveLocked()) {
        m_record = UndoRecord{};
        return "cannot write the undo record beside the engine";
    }
    auto fail = [&](const std::string& why) {
        undoLocked(m_record, nullptr);
        std::remove(m_recordPath.c_str());
        return why;
    };
    if (mkdir(m_record.groupDir.c_str(), 0755) != 0 && errno != EEXIST)
        return fail("cannot make the group " + m_record.groupDir + ": " + std::strerror(errno));

    m_record.table = m_names.table;
    m_record.mark = m_names.mark;
    m_record.routeTable = m_names.routeTable;
    m_record.priority = m_names.priority;
    if (!saveLocked()) return fail("cannot write the undo record beside the engine");

    TableSpec spec{m_names.table, m_nftPrefix + m_names.group, m_names.mark, m_names.bypassMark, tcpPort, udpPort};
    if (const std::string error = loadTable(spec); !error.empty()) return fail("cannot load the nftables table: " + error);
    if (const std::string error = addPolicyRoute(m_names.mark, m_names.routeTable, m_names.priority); !error.empty())
        return fail("cannot add the policy route: " + error);
    m_active = true;
    return {};
}

void KernelPlumbing::tearDown() {
    const std::lock_guard lock(m_recordLock);
    if (!m_active && m_record.empty()) return;
    std::string removed;
    undoLocked(m_record, &removed);
    std::remove(m_recordPath.c_str());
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
    for (const ProcessInfo* p : members) {
        const auto from = groupOf(p->pid);
        if (!from || from->rfind(ours + "/", 0) == 0) continue;  // gone, or ours already
        m_record.moved[p->pid] = {p->startTicks, *from, sub};
        if (!saveLocked()) {
            m_record.moved.erase(p->pid);
            return movedAny;
        }
        if (const std::string error = moveProcess(p->pid, dir); !error.empty()) {
            m_log.write("cannot move process " + std::to_string(p->pid) + ": " + error);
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
