// Kestrune: the stand-in proxy engine. Started by the client from its func folder; a second
// start with "stop" ends the running one.
#include "proxyengine/engine_args.h"
#include "proxyengine/engine_log.h"
#include "proxyengine/pid_file.h"
#include "proxyengine/process_source.h"
#include "proxyengine/routing.h"
#include "proxyengine/stand_in_engine.h"

#include "platform/platform.h"

#include <csignal>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

norvela::proxyengine::StandInEngine* g_engine = nullptr;

extern "C" void onStopSignal(int) {
    if (g_engine) g_engine->requestStop();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace norvela::proxyengine;
    const std::vector<std::string> tokens(argv + 1, argv + argc);
    const EngineArgs args = parseEngineArgs(tokens);

    const std::string folder = norvela::platform::programDir();
    EngineLog log(norvela::platform::joinPath(folder, "kestrune.log"), args.test || isatty(STDERR_FILENO));
    const std::string pidPath = norvela::platform::joinPath(folder, "kestrune.pid");
    log.write("Kestrune started: " + describeArgs(args));
    for (const auto& note : args.notes) log.write("argument: " + note);

    // What the engine changed in the system, so a stop after a kill can undo it.
    const std::string recordPath = norvela::platform::joinPath(folder, "kestrune.state");
    if (args.stop) {
        const bool ended = stopRunningEngine(pidPath, log);
        if (ended) {
            const std::string removed = cleanRoutingLeftovers(folder, recordPath, log);
            if (!removed.empty()) log.write("stop: removed " + removed);
        }
        return ended ? 0 : 1;
    }

    // Every routed flow holds two sockets; the default soft limit would stop at ~500 flows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    ProcProcessSource processes;
    StandInEngine engine(args, processes, log);
    if (!engine.open()) return 1;
    std::unique_ptr<Routing> routing;
    if (args.route) {
        routing = makeLinuxRouting(args, engine.pool(), engine.ledger(), log, folder, recordPath);
        engine.setRouting(routing.get());
    }
    if (!writePidFile(pidPath, getpid())) log.write("could not write " + pidPath + "; \"stop\" will not find this engine");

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
    removePidFileIfOwn(pidPath, getpid());
    return code;
}
