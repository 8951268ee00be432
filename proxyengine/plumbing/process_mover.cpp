// Choosing the processes to route.
#include "proxyengine/plumbing/process_mover.h"

#include "proxyengine/proc_read.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <arpa/inet.h>
#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace norvela::proxyengine::plumbing {

ProcessMover::ProcessMover(ProgramGroups& plumbing, ProcessSource& processes, const CountLedger& ledger,
                           std::chrono::milliseconds every, std::chrono::milliseconds safetyScan)
    : m_plumbing(plumbing), m_processes(processes), m_every(every), m_safetyScan(safetyScan), m_ledger(ledger) {}

std::vector<sock_filter> programEventFilter() {
    // Offsets in the datagram: nlmsghdr (16 bytes), then cn_msg (its data at 20), then
    // proc_event (what, cpu, timestamp, then the event's own members). Loads are
    // big-endian, the fields host order, hence htonl on every constant.
    constexpr std::uint32_t kType = offsetof(nlmsghdr, nlmsg_type);
    constexpr std::uint32_t kIdx = NLMSG_HDRLEN + offsetof(cn_msg, id) + offsetof(cb_id, idx);
    constexpr std::uint32_t kVal = NLMSG_HDRLEN + offsetof(cn_msg, id) + offsetof(cb_id, val);
    constexpr std::uint32_t kEvent = NLMSG_HDRLEN + sizeof(cn_msg);
    constexpr std::uint32_t kWhat = kEvent + offsetof(proc_event, what);
    constexpr std::uint32_t kCommPid = kEvent + offsetof(proc_event, event_data.comm.process_pid);
    constexpr std::uint32_t kCommTgid = kEvent + offsetof(proc_event, event_data.comm.process_tgid);
    // Jump offsets count the instructions skipped; "pass" is 14, "drop" is 15.
    return {
        /* 0 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kType),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(NLMSG_DONE), 0, 13),
        /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIdx),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_IDX_PROC), 0, 11),
        /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kVal),
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_VAL_PROC), 0, 9),
        /* 6 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhat),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 6, 0),
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_COMM), 0, 6),
        // A rename counts only for a process's main thread (pid == tgid), as a launcher that
        // names itself after the game does; threads naming themselves stay out.
        /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kCommTgid),
        /* 10 */ BPF_STMT(BPF_ST, 0),
        /* 11 */ BPF_STMT(BPF_LDX | BPF_W | BPF_MEM, 0),
        /* 12 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kCommPid),
        /* 13 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
        /* 14 */ BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
        /* 15 */ BPF_STMT(BPF_RET | BPF_K, 0),
    };
}

ProcessMover::~ProcessMover() {
    stop();
    if (m_events >= 0) close(m_events);
    if (m_wakeFd >= 0) close(m_wakeFd);
}

int openProcessEvents() {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    alignas(NLMSG_ALIGNTO) char request[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(int))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = sizeof request;
    header->nlmsg_type = NLMSG_DONE;
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(int);
    const int operation = PROC_CN_MCAST_LISTEN;
    std::memcpy(message->data, &operation, sizeof operation);
    // Without the filter every fork and exit on the machine would wake the engine; a kernel
    // that refuses it gets no connector use at all rather than that.
    const auto filter = programEventFilter();
    const sock_fprog program{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, &request, sizeof request, 0) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ProcessMover::startedRoutedName(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    // Another user's program is never routed: one look at the folder's owner is enough.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != m_user) return false;
    ProcessInfo p;
    p.pid = pid;
    char buffer[4096];
    p.comm = std::string(buffer, readSmallFile(AT_FDCWD, (dir + "/comm").c_str(), buffer, sizeof buffer));
    while (!p.comm.empty() && p.comm.back() == '\n') p.comm.pop_back();
    const ssize_t n = readlink((dir + "/exe").c_str(), buffer, sizeof buffer - 1);
    if (n > 0) p.exeName = baseName(std::string(buffer, static_cast<std::size_t>(n)));
    const std::size_t got = readSmallFile(AT_FDCWD, (dir + "/cmdline").c_str(), buffer, sizeof buffer - 1);
    buffer[got] = '\0';
    p.argv0Name = baseName(buffer);
    const std::lock_guard lock(m_namesLock);
    return m_names.match(p) != nullptr;
}

bool ProcessMover::routedNameIn(const char* datagram, unsigned length) {
    int left = static_cast<int>(length);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(datagram); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(h));
        if (message->id.idx != CN_IDX_PROC) continue;
        // The event sits 4 bytes off its natural alignment after the connector's header.
        proc_event event{};
        std::memcpy(&event, message->data, std::min<std::size_t>(sizeof event, message->len));
        if (event.what == proc_event::PROC_EVENT_EXEC) {
            if (startedRoutedName(event.event_data.exec.process_tgid)) return true;
        } else if (event.what == proc_event::PROC_EVENT_COMM) {
            // The new name is in the event: no need to read /proc for it.
            ProcessInfo renamed;
            renamed.pid = event.event_data.comm.process_tgid;
            renamed.comm.assign(event.event_data.comm.comm,
                                strnlen(event.event_data.comm.comm, sizeof event.event_data.comm.comm));
            const std::lock_guard lock(m_namesLock);
            if (m_names.match(renamed)) return true;
        }
    }
    return false;
}

void ProcessMover::runWithEvents() {
    // Now and then a full scan anyway, in case the kernel lost an event without telling
    // (a lost event it does tell, ENOBUFS, brings a scan at once).
    const auto safetyScan = m_safetyScan;
    auto nextScan = std::chrono::steady_clock::now() + safetyScan;
    constexpr std::size_t kBatch = 16;
    alignas(NLMSG_ALIGNTO) char buffers[kBatch][1024];
    for (;;) {
        {
            const std::lock_guard lock(m_namesLock);
            if (m_stop) return;
        }
        pollfd fds[2] = {{m_events, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextScan - std::chrono::steady_clock::now());
        poll(fds, 2, static_cast<int>(std::max<long long>(0, wait.count())));
        bool scan = std::chrono::steady_clock::now() >= nextScan;
        bool started = false;  // a routed name started (or events were lost)
        if (fds[1].revents & POLLIN) {
            std::uint64_t ignored = 0;
            if (read(m_wakeFd, &ignored, sizeof ignored) < 0) ignored = 0;
            scan = true;  // names changed, a count was granted, or stop
        }
        // All waiting events in one call: a wake-up costs two system calls (poll and this),
        // which counts on a machine that starts programs all day.
        for (;;) {
            mmsghdr messages[kBatch]{};
            iovec parts[kBatch];
            for (std::size_t i = 0; i < kBatch; ++i) {
                parts[i] = {buffers[i], sizeof buffers[i]};
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = recvmmsg(m_events, messages, kBatch, MSG_DONTWAIT, nullptr);
            if (got < 0 && errno == ENOBUFS) {
                scan = started = true;  // the kernel dropped events: look at everything
                continue;
            }
            if (got <= 0) break;
            for (int i = 0; i < got && !started; ++i) started = routedNameIn(buffers[i], messages[i].msg_len);
            if (got < static_cast<int>(kBatch)) break;  // nothing left waiting
        }
        if (started && m_onStart) m_onStart();
        if (scan || started) {
            scanOnce();
            nextScan = std::chrono::steady_clock::now() + safetyScan;
        }
    }
}

void ProcessMover::setNames(const NameList& names, const NameList& counted) {
    {
        const std::lock_guard lock(m_namesLock);
        m_names = names;
        m_counted = counted;
        m_namesSet = true;
    }
    m_wake.notify_all();
    if (m_wakeFd >= 0) {
        const std::uint64_t one = 1;
        if (write(m_wakeFd, &one, sizeof one) < 0) return;
    }
}

bool ProcessMover::start() {
    if (m_thread.joinable()) return m_events >= 0;
    m_events = m_openEvents ? m_openEvents() : openProcessEvents();
    if (m_events >= 0) m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_events >= 0 && m_wakeFd < 0) {
        close(m_events);
        m_events = -1;
    }
    if (m_events >= 0) {
        m_thread = std::thread([this] {
            scanOnce();
            runWithEvents();
        });
        return true;
    }
    m_thread = std::thread([this] {
        std::unique_lock lock(m_namesLock);
        while (!m_stop) {
            lock.unlock();
            scanOnce();
            lock.lock();
            m_wake.wait_for(lock, m_every, [this] { return m_stop || m_scanSoon; });
            m_scanSoon = false;
        }
    });
    return false;
}

void ProcessMover::stop() {
    {
        const std::lock_guard lock(m_namesLock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_wakeFd >= 0) {
        const std::uint64_t one = 1;
        if (write(m_wakeFd, &one, sizeof one) < 0) m_wake.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
}

void ProcessMover::scanSoon() {
    {
        const std::lock_guard lock(m_namesLock);
        m_scanSoon = true;
    }
    m_wake.notify_all();
    if (m_wakeFd >= 0) {
        const std::uint64_t one = 1;
        if (write(m_wakeFd, &one, sizeof one) < 0) return;
    }
}

void ProcessMover::scanOnce() {
    NameList names, counted;
    bool namesSet = false;
    {
        const std::lock_guard lock(m_namesLock);
        names = m_names;
        counted = m_counted;
        namesSet = m_namesSet;
    }
    // Until the engine has said which names it routes, nothing is judged (a program kept in
    // its group across a restart stays routed meanwhile).
    if (!namesSet) return;
    if (names.empty()) {
        tellChosen({});
        return;
    }
    const auto snapshot = m_processes.snapshot();
    std::unordered_map<int, const ProcessInfo*> byPid;
    std::unordered_map<int, std::vector<const ProcessInfo*>> children;
    std::set<ProcessKey> alive;
    for (const auto& p : snapshot) {
        byPid.emplace(p.pid, &p);
        alive.insert(p.key());
    }
    for (const auto& p : snapshot) {
        if (p.ppid != p.pid && byPid.contains(p.ppid)) children[p.ppid].push_back(&p);
    }
    std::erase_if(m_handled, [&](const ProcessKey& k) { return !alive.contains(k); });

    // The same tree the report shows: a named process with no named ancestor, and all below it.
    auto routedAncestor = [&](const ProcessInfo& p) {
        std::set<int> seen{p.pid};
        for (int pid = p.ppid;;) {
            const auto it = byPid.find(pid);
            if (it == byPid.end() || !seen.insert(pid).second) return false;
            if (names.match(*it->second)) return true;
            pid = it->second->ppid;
        }
    };
    std::vector<ProcessKey> chosen;
    for (const auto& p : snapshot) {
        if (!names.match(p) || routedAncestor(p)) continue;
        // A counted program goes into its group at once, so nothing it opens before the client's
        // verdict leaves directly: the relay holds its flows until then. A refusal lets it go.
        if (counted.match(p)) {
            if (m_ledger.verdict(p.key()) == CountVerdict::Refused) continue;
            const std::lock_guard lock(m_countedLock);
            m_countedTops.insert(p.key());
        }
        chosen.push_back(p.key());
        std::vector<ProcessInfo> fresh;
        std::vector<const ProcessInfo*> pending{&p};
        std::set<int> seen{p.pid};
        while (!pending.empty()) {
            const ProcessInfo* q = pending.back();
            pending.pop_back();
            if (q != &p && !m_handled.contains(q->key())) fresh.push_back(*q);
            if (const auto it = children.find(q->pid); it != children.end()) {
                for (const ProcessInfo* c : it->second) {
                    if (seen.insert(c->pid).second) pending.push_back(c);
                }
            }
        }
        if (m_handled.contains(p.key()) && fresh.empty()) continue;
        m_plumbing.moveProgram(p, fresh);
        m_handled.insert(p.key());
        for (const auto& f : fresh) m_handled.insert(f.key());
    }
    {
        const std::lock_guard lock(m_countedLock);
        std::erase_if(m_countedTops, [&](const ProcessKey& k) { return !alive.contains(k); });
    }
    tellChosen(std::move(chosen));
}

void ProcessMover::tellChosen(std::vector<ProcessKey> chosen) {
    std::sort(chosen.begin(), chosen.end());
    if (m_chosenTold && chosen == m_chosen) return;
    m_plumbing.keepOnly(chosen);
    m_chosen = std::move(chosen);
    m_chosenTold = true;
}

bool ProcessMover::isCounted(const ProcessKey& program) const {
    const std::lock_guard lock(m_countedLock);
    return m_countedTops.contains(program);
}

}  // namespace norvela::proxyengine::plumbing
