// The kernel plumbing room: the engine's cgroup for routed programs (one sub-group per
// program, so a flow's group names its program), its nftables table and its policy route.
// Every change is written to the undo record first, so "stop" or the next start can undo
// it even after the engine was killed. This room never moves a byte of traffic.
#pragma once

#include "proxyengine/engine_log.h"
#include "proxyengine/plumbing/undo_record.h"
#include "proxyengine/process_source.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvela::proxyengine::plumbing {

// Names of one engine installation: derived from its folder, so two engines of different
// folders (tests run side by side) never share a group, table, mark or route table, and a
// later run of the same folder finds what an earlier one left.
struct InstanceNames {
    std::string group;       // directory name under the cgroup2 root
    std::string table;       // nftables inet table
    std::uint32_t mark = 0;
    std::uint32_t bypassMark = 0;
    std::uint32_t routeTable = 0;
    std::uint32_t priority = 0;
};
InstanceNames instanceNamesFor(const std::string& engineFolder);

class KernelPlumbing {
public:
    KernelPlumbing(InstanceNames names, std::string recordPath, EngineLog& log);
    ~KernelPlumbing();
    KernelPlumbing(const KernelPlumbing&) = delete;
    KernelPlumbing& operator=(const KernelPlumbing&) = delete;

    // Undoes what the record (or, without one, the names) says an earlier engine left.
    // Safe to run at any time no engine of this folder runs. Returns what it removed, for the log.
    std::string cleanLeftovers();
    // Makes the group, loads the table for the relay's two ports and adds the route. ""
    // on success; otherwise what is missing (everything made so far is undone).
    std::string setUp(std::uint16_t tcpPort, std::uint16_t udpPort);
    // Undoes everything setUp and the moves did.
    void tearDown();
    bool active() const;

    const InstanceNames& names() const { return m_names; }
    // Keeps these lines out of the diversion.
    void setLines(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& lines);

    // Puts a routed program (its top-level process and the descendants given) into its
    // sub-group. Processes already there are left alone. Returns false when nothing moved.
    bool moveProgram(const ProcessInfo& top, const std::vector<ProcessInfo>& descendants);
    // Whether this process was moved by us and is still in our group.
    bool isMoved(const ProcessKey& process) const;
    // The program a flow belongs to: its top-level process, from the socket's group.
    std::optional<ProcessKey> programOfFlow(bool tcp, std::uint32_t clientAddress, std::uint16_t clientPort,
                                            std::uint32_t destinationAddress, std::uint16_t destinationPort);

private:
    bool saveLocked();
    void undoLocked(UndoRecord& record, std::string* removed);
    std::string subGroupName(const ProcessInfo& top) const;

    InstanceNames m_names;
    std::string m_recordPath;
    EngineLog& m_log;
    std::string m_mount;       // cgroup2 mount point
    std::string m_nftPrefix;

    mutable std::mutex m_recordLock;  // guards the members below
    UndoRecord m_record;
    bool m_active = false;
    std::map<std::uint64_t, ProcessKey> m_programsByGroupId;
};

}  // namespace norvela::proxyengine::plumbing
