// The long run of the signed-in client with routed programs coming and going (a benchmark,
// run by hand, never a test):
//   soak_bench [--minutes N (60)] [--sample SECONDS (10)] [--programs K (8)]
//              [--engine stand-in|routing] [--xvfb] [--account NAME --password TEXT]
//              [--host-network] [--user NAME] [--all-regions] [--no-session-bus] [--keep] [--verbose]
// Signs in with demo_many (60 processes bought), then keeps K short-lived programs running
// under the name every engine start routes and counts ("test.exe": a copy of /bin/sleep in
// the run's folder, each living 3 to 30 s), so the engine reports them, asks for each, and
// the client counts, lists and records them. Every sample gives the client's and the
// engine's resident memory (VmRSS), threads and open files; the end reports start, end and
// maximum, the growth, and whether threads or files grew (ended above every sample of the
// run's first half).
#include "bench/client_run.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace norvela::bench;

namespace {

struct Sample {
    double seconds = 0;
    long clientRssKb = 0, engineRssKb = 0;
    int clientThreads = 0, engineThreads = 0;
    int clientFds = 0, engineFds = 0;
    int engine = 0;
    int routed = 0;
};

void usage() {
    std::fprintf(stderr, "usage: soak_bench [--minutes N (60)] [--sample SECONDS (10)] [--programs K (8)]\n"
                         "                  [--engine stand-in|routing] [--xvfb] [--account NAME --password TEXT "
                         "(demo_many)]\n                  [--host-network] [--user NAME] [--all-regions] [--no-session-bus] [--keep] [--verbose]\n");
}

// The routed programs: started as the client's user, each with its own lifetime, and
// reaped here.
class RoutedPrograms {
public:
    RoutedPrograms(const ClientRun& run, std::string path, int count) : m_run(run), m_path(std::move(path)), m_count(count) {}
    ~RoutedPrograms() { endAll(); }

    void keepUp() {
        reap();
        while (static_cast<int>(m_running.size()) < m_count) {
            const std::string seconds = std::to_string(std::uniform_int_distribution<int>(3, 30)(m_random));
            const int pid = m_run.spawnAsClientUser(m_path, {"test.exe", seconds});
            if (pid <= 0) break;
            m_running.insert(pid);
            ++m_started;
        }
    }
    void endAll() {
        for (pid_t pid : m_running) ::kill(pid, SIGTERM);
        for (pid_t pid : m_running) waitpid(pid, nullptr, 0);
        m_running.clear();
    }
    int running() const { return static_cast<int>(m_running.size()); }
    int started() const { return m_started; }

private:
    void reap() {
        for (auto it = m_running.begin(); it != m_running.end();) {
            if (waitpid(*it, nullptr, WNOHANG) == *it) it = m_running.erase(it);
            else ++it;
        }
    }
    const ClientRun& m_run;
    std::string m_path;
    int m_count;
    std::set<pid_t> m_running;
    int m_started = 0;
    std::mt19937 m_random{20261215};
};

void printSeries(const char* what, const std::vector<Sample>& s, auto field, const char* unit, double scale) {
    const double start = field(s.front()) / scale, end = field(s.back()) / scale;
    const double mid = field(s[s.size() / 2]) / scale;
    double max = 0;
    for (const auto& x : s) max = std::max(max, field(x) / scale);
    std::printf("  %-22s start %8.1f  end %8.1f  max %8.1f  growth %+8.1f  (second half %+.1f) %s\n", what, start, end,
                max, end - start, end - mid, unit);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    RunOptions opt;
    opt.binDir = QCoreApplication::applicationDirPath();
    opt.account = "demo_many";
    opt.password = "Nv-many-2026";
    double minutes = 60;
    int sampleSeconds = 10;
    int programs = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--minutes") minutes = std::max(0.5, std::atof(value().c_str()));
        else if (a == "--sample") sampleSeconds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--programs") programs = std::clamp(std::atoi(value().c_str()), 1, 200);
        else if (readRunOption(a, value, opt) != OptionRead::Taken) {
            usage();
            return 2;
        }
    }
    std::printf("soak_bench: %.1f min, a sample every %d s, %d routed programs at a time, %s engine, %s, account %s, "
                "client user %s\n",
                minutes, sampleSeconds, programs, engineKindName(opt.engine), opt.xvfb ? "Xvfb" : "offscreen",
                opt.account.c_str(), geteuid() == 0 && !opt.user.empty() ? opt.user.c_str() : "(this one)");
    std::fflush(stdout);

    ClientRun run(opt);
    if (!run.start()) {
        std::fprintf(stderr, "run failed: %s\n", run.error().c_str());
        return 1;
    }
    if (!run.waitForMark("ready", 60000) || !run.waitForMark("signed-in", 60000)) {
        std::fprintf(stderr, "the client did not start and sign in as %s:\n%s\n", opt.account.c_str(),
                     run.output().c_str());
        return 1;
    }
    const auto engine = run.waitForEngine(30000);
    if (!engine) {
        std::fprintf(stderr, "no engine after the sign-in:\n%s\n", run.output().c_str());
        return 1;
    }
    const QString routedPath = run.folder() + QStringLiteral("/test.exe");
    if (!QFile::copy(QStringLiteral("/bin/sleep"), routedPath)) {
        std::fprintf(stderr, "cannot copy /bin/sleep to %s\n", qPrintable(routedPath));
        return 1;
    }
    RoutedPrograms routed(run, routedPath.toStdString(), programs);

    std::vector<Sample> samples;
    QElapsedTimer clock;
    clock.start();
    const qint64 endMs = static_cast<qint64>(minutes * 60000);
    qint64 nextSample = 0;
    std::printf("%8s %12s %8s %6s %12s %8s %6s %7s\n", "s", "client MB", "threads", "fds", "engine MB", "threads", "fds",
                "routed");
    for (;;) {
        routed.keepUp();
        if (clock.elapsed() >= nextSample) {
            Sample s;
            s.seconds = clock.elapsed() / 1000.0;
            s.routed = routed.running();
            const auto c = readProc(run.clientPid());
            const auto e = run.enginePid();
            const auto ep = e ? readProc(*e) : std::nullopt;
            if (!run.clientRunning() || !c) {
                std::fprintf(stderr, "the client ended at %.0f s (%s):\n%s\n", s.seconds, run.clientEnd().c_str(),
                             run.output().c_str());
                return 1;
            }
            s.clientRssKb = c->rssKb;
            s.clientThreads = c->threads;
            s.clientFds = c->fds;
            if (ep) {
                s.engine = ep->pid;
                s.engineRssKb = ep->rssKb;
                s.engineThreads = ep->threads;
                s.engineFds = ep->fds;
            }
            std::printf("%8.0f %12.1f %8d %6d %12.1f %8d %6d %7d\n", s.seconds, s.clientRssKb / 1024.0, s.clientThreads,
                        s.clientFds, s.engineRssKb / 1024.0, s.engineThreads, s.engineFds, s.routed);
            std::fflush(stdout);
            samples.push_back(s);
            nextSample += sampleSeconds * 1000;
            if (clock.elapsed() >= endMs) break;
        }
        run.idle(250);
    }
    routed.endAll();

    std::set<int> enginePids;
    for (const auto& s : samples) enginePids.insert(s.engine);
    std::printf("\nsoak over %.1f min, %d routed programs started (%d at a time), %zu samples\n",
                samples.back().seconds / 60.0, routed.started(), programs, samples.size());
    printSeries("client resident", samples, [](const Sample& s) { return double(s.clientRssKb); }, "MB", 1024.0);
    printSeries("client threads", samples, [](const Sample& s) { return double(s.clientThreads); }, "", 1.0);
    printSeries("client open files", samples, [](const Sample& s) { return double(s.clientFds); }, "", 1.0);
    printSeries("engine resident", samples, [](const Sample& s) { return double(s.engineRssKb); }, "MB", 1024.0);
    printSeries("engine threads", samples, [](const Sample& s) { return double(s.engineThreads); }, "", 1.0);
    printSeries("engine open files", samples, [](const Sample& s) { return double(s.engineFds); }, "", 1.0);
    // Grown: the end above every sample of the first half, so a count that settles after
    // the start-up is not taken for a leak and one that keeps climbing is.
    auto grew = [&](auto field) {
        double firstHalfMax = 0;
        for (std::size_t i = 0; i <= samples.size() / 2; ++i) firstHalfMax = std::max(firstHalfMax, field(samples[i]));
        return field(samples.back()) > firstHalfMax ? "yes" : "no";
    };
    std::printf("  threads grew: client %s, engine %s; open files grew: client %s, engine %s\n",
                grew([](const Sample& s) { return double(s.clientThreads); }),
                grew([](const Sample& s) { return double(s.engineThreads); }),
                grew([](const Sample& s) { return double(s.clientFds); }),
                grew([](const Sample& s) { return double(s.engineFds); }));
    if (enginePids.size() > 1 || enginePids.count(0))
        std::printf("  note: the engine was not the same process throughout (%zu pids seen, 0 = none)\n",
                    enginePids.size());
    return 0;
}
