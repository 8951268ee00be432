// The kernel plumbing room: the engine's cgroup for routed programs (one sub-group per
// program, so a flow's group names its program), its nftables table and its policy route.
// Every change is written to the undo record first, so "stop" or the next start can undo
// it even after the engine was killed. This room never moves a byte of traffic.
#pragma once

#include "proxyengine/engine_log.h"
#include "proxyengine/plumbing/netfilter.h"
#include "proxyengine/plumbing/undo_record.h"
#include "proxyengine/process_source.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

namespace norvela::proxyengine::plumbing {

// Names of one engine installation for one user: derived from the real uid and the folder,
// so two users, or two engines of different folders (tests run side by side), never share a
// group, table or route table, and a later run of the same user and folder finds what an
// earlier one left. A record read back must name exactly these.
struct InstanceNames {
    std::string tag;         // "<uid>-<hash>", also in the names of the state files
    std::string group;       // directory name under the cgroup2 root
    std::string table;       // nftables inet table
    std::uint32_t mark = 0;
    std::uint32_t bypassMark = 0;
    std::uint32_t routeTable = 0;
    std::uint32_t priority = 0;
};
InstanceNames instanceNamesFor(uid_t uid, const std::string& engineFolder);

// Where the process mover puts routed programs: the plumbing itself, or (in the engine's
// unprivileged process) the link to the warden that holds it.
class ProgramGroups {
public:
    virtual ~ProgramGroups() = default;
    // Puts a routed program (its top-level process and the descendants given) into its
    // sub-group. Processes already there are left alone. Returns false when nothing moved.
    virtual bool moveProgram(const ProcessInfo& top, const std::vector<ProcessInfo>& descendants) = 0;
    // Whether this process sits in a group the engine's table diverts (moved there, born
    // there, or kept there across a restart).
    virtual bool isMoved(const ProcessKey& process) const = 0;
    // The programs (by top-level process) that are routed now; a program held in a group of
    // ours whose top still runs and is not among them leaves routing. Called after each look
    // at the processes that changed the list.
    virtual void keepOnly(const std::vector<ProcessKey>& chosen) { (void)chosen; }
};

class KernelPlumbing : public ProgramGroups {
public:
    // The undo record is file recordName in the folder recordDir (a descriptor the caller keeps open).
    KernelPlumbing(InstanceNames names, int recordDir, std::string recordName, EngineLog& log);
    ~KernelPlumbing() override;
    KernelPlumbing(const KernelPlumbing&) = delete;
    KernelPlumbing& operator=(const KernelPlumbing&) = delete;

    // Undoes what the record (or, without one, the names) says an earlier engine left, once
    // every field of the record was checked against what this engine would have made; a
    // record that fails a check is logged and left alone with everything it names. Run it
    // only while holding the instance lock (no engine of this user and folder alive).
    // Returns what it removed, for the log.
    std::string cleanLeftovers();
    // Makes the group, takes over the groups an earlier engine kept for programs still
    // running (see keptGroupsElsewhere), loads the table for the relay's two ports diverting
    // all of them, and adds the route. ""
    // on success; otherwise what is missing (everything made so far is undone).
    // The lookup ports (0: none) take the routed programs' name lookups.
    // With IPv6 ports (0: none) the group's IPv6 goes to the relay's IPv6 listeners, else it is refused.
    std::string setUp(std::uint16_t tcpPort, std::uint16_t udpPort, std::uint16_t lookupTcpPort = 0,
                      std::uint16_t lookupUdpPort = 0, std::uint16_t tcp6Port = 0, std::uint16_t udp6Port = 0,
                      std::uint16_t lookupTcp6Port = 0, std::uint16_t lookupUdp6Port = 0);
    // Refuses the group's IPv6 (a line cannot carry it) or hands it to the relay again.
    void setIpv6Refused(bool refused);
    // Undoes the table, the route and the record; a program's group that still holds running
    // processes stays (with the engine's group above it) for the next start to take over,
    // so sockets made in it are routed again as soon as that engine is ready. Empty groups go.
    void tearDown();
    bool active() const;

    const InstanceNames& names() const { return m_names; }
    // Keeps these lines out of the diversion.
    void setLines(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& lines);
    // Reads the directly connected networks again and, when they changed, keeps the new ones
    // out of the diversion.
    void refreshLocalNetworks();

    // Called (once) when a routed program could not be moved because its group is not the
    // user's own (a tty or remote session outside the user's delegated tree).
    void setOnRightsShort(std::function<void()> onShort) { m_onRightsShort = std::move(onShort); }

    bool moveProgram(const ProcessInfo& top, const std::vector<ProcessInfo>& descendants) override;
    bool isMoved(const ProcessKey& process) const override;
    void keepOnly(const std::vector<ProcessKey>& chosen) override;
    // Whether the last moveProgram left a process out for want of rights (cleared by reading).
    bool takeRightsShort() { return std::exchange(m_rightsShortNow, false); }
    // The program a flow belongs to: its top-level process, from the socket's group.
    // released: the program left routing (keepOnly) and this socket was made before it did.
    std::optional<ProcessKey> programOfFlow(bool tcp, std::uint32_t clientAddress, std::uint16_t clientPort,
                                            std::uint32_t destinationAddress, std::uint16_t destinationPort,
                                            bool* released = nullptr);
    std::optional<ProcessKey> programOfFlow6(bool tcp, const Ipv6Address& clientAddress, std::uint16_t clientPort,
                                             const Ipv6Address& destinationAddress, std::uint16_t destinationPort);

private:
    // Engine groups of this user and folder, other than `own` (relative to the mount), that a
    // stopped engine kept because they hold running programs of this user, found from those
    // programs' own groups. Only what this engine could have made: a canonical path of plain
    // characters named as ours, below a group of this user's, opened without following a link.
    std::vector<std::string> keptGroupsElsewhere(const std::string& own) const;
    // Whether the relative group path is inside the engine's group or one it took over.
    bool inOurGroups(const std::string& group) const;
    bool inOurGroupsOf(int pid) const;
    // Maps the program sub-groups below an engine group (absolute) to their programs.
    void adoptPrograms(const std::string& engineDir);
    bool saveLocked();
    void undoLocked(UndoRecord& record, std::string* removed);
    // "" when every field is one this engine could have written, else the first that is not.
    std::string refusal(const UndoRecord& record) const;
    // Moves pid into the group at relative path `to` if it is still this user's same process.
    bool restore(int pid, std::uint64_t startTicks, const std::string& to, const std::string& ours);
    std::string subGroupName(const ProcessInfo& top) const;
    // Forgets the moved processes that ended, and removes their programs' sub-groups once
    // empty (with what the engine kept about them), so a long run with programs coming and
    // going keeps only what lives.
    void forgetEndedLocked();
    void refreshLocked();

    InstanceNames m_names;
    int m_recordDir;
    std::string m_recordName;
    EngineLog& m_log;
    std::string m_mount;       // cgroup2 mount point
    std::string m_nftPrefix;

    mutable std::mutex m_recordLock;  // guards the members below
    UndoRecord m_record;
    bool m_active = false;
    std::map<std::uint64_t, ProcessKey> m_programsByGroupId;
    std::map<ProcessKey, std::string> m_programDirs;  // each program's sub-group (absolute)
    std::set<std::uint64_t> m_releasedIds;             // groups of programs that left routing
    std::vector<std::string> m_ourGroups;              // relative: the engine's group, then those taken over
    std::set<ProcessKey> m_leftOut;  // programs outside the user's tree, logged once each
    std::size_t m_movesSinceForget = 0;
    std::optional<std::pair<std::vector<LocalNetwork>, std::vector<LocalNetwork6>>> m_localNetworks;  // as the table has them
    TableSpec m_spec;  // of the loaded table
    bool m_ipv6 = false;  // its IPv6 goes to the relay (the IPv6 route is in place)
    std::function<void()> m_onRightsShort;
    bool m_rightsShortSent = false;
    bool m_rightsShortNow = false;
};

}  // namespace norvela::proxyengine::plumbing
