// norvela-devservice: runs the development service until interrupted.
#include "devservice/line_listeners.h"
#include "devservice/dev_service.h"
#include "nattype/stun_responder.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

// A signal handler may interrupt the program at any point, so it only writes this flag, of the
// type the language permits for that, and the main loop does the actual stopping.
volatile std::sig_atomic_t g_stopRequested = 0;

void onSignal(int) { g_stopRequested = 1; }

void printUsage() {
    std::cout << "usage: norvela-devservice [--port N] [--db FILE] [--data DIR] [--update none|optional|forced] "
                 "[--salt TEXT] [--line-listeners] [--stun] [--update-package FILE --update-version V] [--signing-key FILE]\n"
                 "  --port N     port on 127.0.0.1 (default 18080; 0 picks a free one)\n"
                 "  --db FILE    SQLite file (default norvela-devservice.db beside the program)\n"
                 "  --data DIR   data folder (default devservice-data beside the program, else the source tree's)\n"
                 "  --update X   what the version check answers (default none)\n"
                 "  --salt TEXT  tl-sign salt (default: the build's signing salt)\n"
                 "  --line-listeners  plain TCP listeners on the demo lines that answer (127.0.1.1-4, "
                 "127.0.2.1-2, 127.0.3.1, port 1080)\n"
                 "  --stun       the STUN responder for line NAT types on 127.0.0.1 and 127.0.0.2, ports 3478\n"
                 "               and 3479 (the client's setting: stunserver 127.0.0.1:3478)\n"
                 "  --update-package FILE, --update-version V\n"
                 "               offer this package as version V\n"
                 "  --signing-key FILE  JSON with the \"seed\" that signs the update (default: the data\n"
                 "               folder's development key, update-signing-key.dev.json)\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace norvela::devservice;
    // Holds the defaults, and the loop below overwrites only what the command line names. When an
    // option is repeated, the last one wins.
    DevServiceOptions options;
    bool lineListeners = false;
    bool stunResponder = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not read the
        // value as an option. With "--port 8080" at index 1 it returns argv[2] and the loop goes
        // on at 3. The next argument is taken as it stands, even if it begins with "--".
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) {
                std::cerr << name << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            const std::string text = value("--port");
            char* end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            // strtol stops at the first character it cannot use, so "80x" leaves end at "x" and is
            // refused. Empty text has to be tested separately, because there end already points at
            // the terminator. A number too large for long comes back as the largest long and fails
            // the range test.
            if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
                std::cerr << "--port must be 0 to 65535\n";
                return 2;
            }
            options.port = static_cast<int>(port);
        } else if (arg == "--db") {
            options.dbPath = value("--db");
        } else if (arg == "--data") {
            options.dataDir = value("--data");
        } else if (arg == "--update") {
            auto offer = parseUpdateOffer(value("--update"));
            if (!offer) {
                std::cerr << "--update must be none, optional or forced\n";
                return 2;
            }
            options.update = *offer;
        } else if (arg == "--update-package") {
            options.packageFile = value("--update-package");
        } else if (arg == "--update-version") {
            options.packageVersion = value("--update-version");
        } else if (arg == "--signing-key") {
            options.signingKeyFile = value("--signing-key");
        } else if (arg == "--salt") {
            options.salt = value("--salt");
            // Reached with an explicit empty argument, as in --salt "". A missing argument has
            // already ended the program inside value().
            if (options.salt.empty()) {
                std::cerr << "--salt must not be empty\n";
                return 2;
            }
        } else if (arg == "--line-listeners") {
            lineListeners = true;
        } else if (arg == "--stun") {
            stunResponder = true;
        } else if (arg == "--help" || arg == "-h") {
            // Acts as soon as it is met, so later arguments are not looked at. Asked-for help
            // exits with 0, while a usage error exits with 2.
            printUsage();
            return 0;
        } else {
            std::cerr << "unknown option " << arg << "\n";
            printUsage();
            return 2;
        }
    }

    // Installed before the service starts, so an interrupt during startup is remembered in the
    // flag and ends the waiting loop on its first check.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    DevService service(options);
    std::string error;
    // A failed start exits with 1, which lets a calling script tell it from a wrong command line.
    if (!service.start(&error)) {
        std::cerr << "norvela-devservice: " << error << std::endl;
        return 1;
    }
    // The first line is read by scripts and tests that start the program with --port 0.
    std::cout << "listening on " << service.port() << std::endl;
    std::cout << "base URL " << service.baseUrl() << " (address file " << service.baseUrl() << "/address.txt)\n";
    const ServiceData& data = service.data();
    std::cout << "lines: game " << data.lineCounts[0] << ", time " << data.lineCounts[1] << ", static "
              << data.lineCounts[2] << "\n";
    // Declared outside the if because the destructor closes the listeners: inside the block they
    // would be gone before the waiting loop began.
    LineListeners listeners;
    if (lineListeners) {
        std::vector<std::string> failures;
        // Addresses that cannot be opened are only listed, and the service runs on without them.
        // The returned number is not needed, since count() gives the same for an object opened
        // once.
        listeners.open(answeringLines(), &failures);
        std::cout << "line listeners: " << listeners.count() << " of " << answeringLines().size() << "\n";
        for (const auto& f : failures) std::cout << "  not listening on " << f << "\n";
    }
    // Kept at function level like the listeners, so that it lives through the waiting loop.
    norvela::nattype::StunResponder stun;
    if (stunResponder) {
        std::string stunError;
        if (stun.start(0x7F000001, 0x7F000002, 3478, 3479, &stunError))
            std::cout << "STUN responder: 127.0.0.1 and 127.0.0.2, ports 3478 and 3479\n";
        else
            std::cout << "STUN responder not started: " << stunError << "\n";
    }
    std::cout << "demo accounts (name / password / membership):\n";
    for (const DemoAccountSpec& a : data.demoAccounts)
        std::cout << "  " << a.username << " / " << a.password << " / " << a.note << "\n";
    // The lines above end in a plain newline, so with output going to a pipe or file they could
    // sit in the buffer for as long as the loop waits.
    std::cout << std::flush;

    while (!g_stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Reached about 100 ms after the signal at the latest, as the loop looks at the flag between
    // sleeps.
    std::cout << "stopping" << std::endl;
    // Stops the service explicitly before the responder and the listeners are destroyed on return,
    // in reverse order of their declaration.
    service.stop();
    return 0;
}
