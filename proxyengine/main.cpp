// Kestrune: the proxy engine. Started by the client from its func folder; a second
// start with "stop" ends the running one of the same user and folder.
#include "proxyengine/engine_args.h"
#include "proxyengine/engine_log.h"
#include "proxyengine/engine_loop.h"
#include "proxyengine/linux_routing.h"
#include "proxyengine/pid_file.h"
#include "proxyengine/process_source.h"
#include "proxyengine/plumbing/warden.h"
#include "proxyengine/state_folder.h"

#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

norvela::proxyengine::EngineLoop* g_engine = nullptr;

extern "C" void onStopSignal(int) {
    if (g_engine) g_engine->requestStop();
}

// Closes the instance lock (letting a later cleanup run) when the engine ends.
struct LockHolder {
    int fd = -1;
    ~LockHolder() {
        if (fd >= 0) close(fd);
    }
};

// The warden: forked child whose socketpair end the engine keeps; ending the link ends it.
struct WardenChild {
    std::unique_ptr<norvela::proxyengine::plumbing::WardenLink> link;
    pid_t pid = -1;
    WardenChild() = default;
    WardenChild(WardenChild&& other) noexcept : link(std::move(other.link)), pid(std::exchange(other.pid, -1)) {}
    WardenChild& operator=(WardenChild&& other) noexcept {
        if (this != &other) {
            end();
            link = std::move(other.link);
            pid = std::exchange(other.pid, -1);
        }
        return *this;
    }
    ~WardenChild() { end(); }
    // Closes the link (the warden then undoes what is left) and waits until it has.
    void end() {
        link.reset();
        if (pid > 0) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
            pid = -1;
        }
    }
};

WardenChild startWarden(const norvela::proxyengine::plumbing::InstanceNames& names, int stateFd,
                        const std::string& recordName, int lockFd, norvela::proxyengine::EngineLog& log) {
    using namespace norvela::proxyengine;
    WardenChild child;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return child;
    const int logFd = log.fileDescriptor();
    const pid_t pid = fork();
    if (pid < 0) {
        close(pair[0]);
        close(pair[1]);
        return child;
    }
    if (pid == 0) {
        // It keeps only what its work needs: the link, the state folder (record and log),
        // the log and the instance lock (so "stop" waits until it has undone everything).
        // Listed first: the listing's own descriptor is one of them.
        std::vector<int> open;
        std::error_code ec;
        for (auto entry = std::filesystem::directory_iterator("/proc/self/fd", ec);
             !ec && entry != std::filesystem::directory_iterator(); entry.increment(ec))
            open.push_back(std::atoi(entry->path().filename().c_str()));
        for (const int fd : open) {
            if (fd > 2 && fd != pair[1] && fd != stateFd && fd != lockFd && fd != logFd) close(fd);
        }
        if (!plumbing::keepOnlyNetAdmin()) _exit(1);
        {
            plumbing::KernelPlumbing plumbing(names, stateFd, recordName, log);
            log.write("warden " + std::to_string(getpid()) + " holds the engine's rights");
            plumbing::serveWarden(pair[1], plumbing, log);
        }
        _exit(0);
    }
    close(pair[1]);
    child.pid = pid;
    child.link = std::make_unique<plumbing::WardenLink>(pair[0], log);
    return child;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace norvela::proxyengine;
    // The package's removal, as root: every user's table and rule of this folder, by name.
    if (argc == 2 && std::string(argv[1]) == "purge") {
        if (geteuid() != 0) return 2;
        const std::string removed = removeEveryUsersRouting(norvela::platform::programDir());
        if (!removed.empty()) std::printf("removed %s\n", removed.c_str());
        return 0;
    }
    const std::vector<std::string> tokens(argv + 1, argv + argc);
    const EngineArgs args = parseEngineArgs(tokens);
    // Other users may read /proc/<pid>/cmdline: the password goes from it at once.
    scrubPassword(argc, argv, args.password);

    // Everything the engine keeps is the real user's, keyed by that user and this folder.
    const std::string folder = norvela::platform::programDir();
    const plumbing::InstanceNames names = plumbing::instanceNamesFor(getuid(), folder);
    std::string why;
    const std::optional<StateFolder> state = StateFolder::open(&why);
    const int stateFd = state ? state->fd() : -1;
    const std::string base = "kestrune-" + names.tag;
    const std::string pidName = base + ".pid", recordName = base + ".state", lockName = base + ".lock";
    EngineLog log(stateFd, base + ".log", args.test || isatty(STDERR_FILENO));
    log.write("Kestrune started: " + describeArgs(args));
    for (const auto& note : args.notes) log.write("argument: " + note);
    if (!state) log.write("no private folder for the engine's files (" + why + "); nothing is recorded or routed");
    else log.write("engine files in " + state->path() + " as " + base + ".*");

    if (args.stop) {
        if (!state) return 1;
        const bool ended = stopRunningEngine(stateFd, pidName, log);
        if (!ended) return 1;
        // Undo only once the engine's lock is free: then no engine of this user and folder lives.
        LockHolder lock{takeInstanceLock(stateFd, lockName, 3000)};
        if (lock.fd < 0) {
            log.write("stop: an engine of this folder still runs; nothing undone");
            return 1;
        }
        const std::string removed = cleanRoutingLeftovers(names, stateFd, recordName, log);
        if (!removed.empty()) log.write("stop: removed " + removed);
        return 0;
    }

    // Every routed flow holds two sockets; the default soft limit would stop at ~500 flows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // Held for the engine's whole life; an engine of this user and folder still alive keeps
    // this one from routing (and from undoing what that one has made).
    LockHolder lock{state ? takeInstanceLock(stateFd, lockName, 3000) : -1};
    if (state && lock.fd < 0) log.write("another engine of this user and folder runs; this one routes nothing");

    // The rights split here, while the process has one thread: the warden (a child) keeps
    // CAP_NET_ADMIN for the kernel work; this process drops every capability before it reads
    // a datagram, a report or a line's reply.
    std::string withoutWarden;
    if (!plumbing::hasNetAdmin()) withoutWarden = "rights: CAP_NET_ADMIN is missing";
    else if (lock.fd < 0)
        withoutWarden = "rights: no private folder of this user for the undo record, or another engine of this user and "
                        "folder runs";
    WardenChild warden;
    if (args.route && withoutWarden.empty()) {
        warden = startWarden(names, stateFd, recordName, lock.fd, log);
        if (!warden.link) withoutWarden = "rights: the engine's privileged process could not be started";
    }
    if (!plumbing::dropEveryCapability()) {
        log.write("could not drop the engine's capabilities; it ends");
        return 1;
    }

    ProcProcessSource processes;
    EngineLoop engine(args, processes, log);
    if (!engine.open()) return 1;
    std::unique_ptr<Routing> routing;
    if (args.route) {
        routing = makeLinuxRouting(args, engine.pool(), engine.ledger(), log, names, warden.link.get(), withoutWarden);
        engine.setRouting(routing.get());
    }
    if (lock.fd >= 0 && !writePidFile(stateFd, pidName, getpid()))
        log.write("could not write " + pidName + "; \"stop\" will not find this engine");

    g_engine = &engine;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    if (warden.link) warden.link->watch([&engine] { engine.requestStop(); });

    const int code = engine.run();
    g_engine = nullptr;
    routing.reset();
    warden.end();
    if (lock.fd >= 0) removePidFileIfOwn(stateFd, pidName, getpid());
    return code;
}
