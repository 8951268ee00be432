// Kestrune: the stand-in proxy engine. Started by the client from its func folder; a second
// start with "stop" ends the running one of the same user and folder.
#include "proxyengine/engine_args.h"
#include "proxyengine/engine_log.h"
#include "proxyengine/pid_file.h"
#include "proxyengine/process_source.h"
#include "proxyengine/routing.h"
#include "proxyengine/stand_in_engine.h"
#include "proxyengine/state_folder.h"

#include "platform/platform.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

norvela::proxyengine::StandInEngine* g_engine = nullptr;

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

    ProcProcessSource processes;
    StandInEngine engine(args, processes, log);
    if (!engine.open()) return 1;
    std::unique_ptr<Routing> routing;
    if (args.route) {
        routing = makeLinuxRouting(args, engine.pool(), engine.ledger(), log, names, lock.fd >= 0 ? stateFd : -1,
                                   recordName);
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

    const int code = engine.run();
    g_engine = nullptr;
    routing.reset();
    if (lock.fd >= 0) removePidFileIfOwn(stateFd, pidName, getpid());
    return code;
}
