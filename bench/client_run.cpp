/*
 * Runs the real client in a temporary folder with its own service, proxy lines, display and
 * session bus, and reports what the client and its engine do. start checks the user, running
 * engines and ports, fills the folder, starts the helpers and launches the client last; a false
 * return leaves the reason in m_error. Waiting is done by polling: readClient collects output and
 * turns phase lines into m_marks, while waitForMark and idle call it so the output keeps flowing.
 * enginePid finds the engine through its pid file, and stop ends the client before the helpers it
 * uses.
 */
#include "bench/client_run.h"

#include "common/scramble.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvela::bench {

namespace {

// The build's default service and the engine channel's client port: the client has both
// built in, so a run needs them free.
constexpr int kServicePort = 18080;
constexpr int kClientChannelPort = 10570;

// Reads to the end of the stream rather than by file size, since files under /proc report size 0.
// A file that cannot be opened gives an empty string, which callers take as a process that is
// gone.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Tries to bind the port on the loopback address and lets go of it at once, so the answer holds
// only for that moment. A socket that cannot be made counts as a taken port.
bool portFree(int type, int port) {
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool servicePortsFree() {
    return portFree(SOCK_STREAM, kServicePort) && portFree(SOCK_DGRAM, kClientChannelPort);
}

// A network namespace of this program's own with its loopback up: the fixed ports are free
// there whatever runs beside, and the children (service, display, client, engine) share it.
bool enterPrivateNetwork(std::string& why) {
    // Moves the calling thread, and children inherit the namespace of the thread that forks them:
    // the helpers and the client must be started from this same thread. It needs administrator
    // rights, and there is no way back here, so later runs on this thread stay in the namespace.
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("cannot make a network namespace: ") + std::strerror(errno);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the present flags before adding IFF_UP, so that the other flags are written back
    // unchanged. The comma expression only makes the assignment count as true in the chain.
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                    ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) close(fd);
    if (!up) why = std::string("cannot bring the namespace's loopback up: ") + std::strerror(errno);
    return up;
}

bool isAllDigits(const char* s) {
    // An empty string has no digit to reject, so it is refused here.
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// A snapshot of the numeric names in /proc. A process can end before its pid is used, so readers
// must accept a missing entry.
std::vector<int> allPids() {
    std::vector<int> pids;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d))
            if (isAllDigits(e->d_name)) pids.push_back(std::atoi(e->d_name));
        closedir(d);
    }
    return pids;
}

// Falls back to a copy when a hard link cannot be made, for example across file systems. A link
// shares its inode with the build's file, so changing the rights or owner of the result would
// change the build's file too.
bool linkOrCopy(const QString& from, const QString& to) {
    std::error_code ec;
    std::filesystem::create_hard_link(from.toStdString(), to.toStdString(), ec);
    return !ec || QFile::copy(from, to);
}

bool writeFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// The first line a starting helper program writes (its display number, its bus address),
// nothing when it ends or says nothing within the time.
std::optional<QString> firstLineOf(QProcess& process, int timeoutMs) {
    QByteArray out;
    QElapsedTimer t;
    t.start();
    // Waits in steps of 100 ms so that both the time limit and an early end are noticed. Output is
    // gathered across steps because the line may come in pieces; text after the line end in the
    // same read is dropped.
    while (t.elapsed() < timeoutMs && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
        if (const auto end = out.indexOf('\n'); end >= 0) return QString::fromLatin1(out.left(end).trimmed());
    }
    return std::nullopt;
}

// The process runs as the given user, with no other group.
void runAs(QProcess& process, uid_t uid, gid_t gid) {
    // Runs in the child between fork and exec. setuid comes last, since after it the process no
    // longer has the right to change its groups; a failure ends the child instead of running the
    // program with the wrong rights.
    process.setChildProcessModifier([uid, gid] {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    });
}

}  // namespace

// The unit of ProcInfo::cpuTicks. The system is asked once, and 100 stands in if it gives no
// answer.
long clockTicksPerSecond() {
    static const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? ticks : 100;
}

// Gathers one process's figures from several files in /proc, which are read one after another and
// so are not from one instant. Gives nothing when the process is gone, is a zombie or has an
// unreadable stat line.
std::optional<ProcInfo> readProc(int pid, bool withPss) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = readText(base + "/stat");
    const auto open = stat.find('(');
    // The name can itself hold blanks and brackets, so it runs from the first "(" to the last ")":
    // "12 (a) b) S 1" gives the name "a) b", and the fields start at S.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcInfo p;
    p.pid = pid;
    p.name = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // f[0] is field 3 (state): ppid 4, utime 14, stime 15, num_threads 20.
    if (f.size() < 18) return std::nullopt;
    // A zombie has ended and only waits for its parent to collect it, so it counts as gone. This
    // also keeps enginePid from reporting a dead engine.
    if (f[0] == "Z") return std::nullopt;
    p.parent = std::atoi(f[1].c_str());
    // User and system time together; f[k] holds field k + 3, so fields 14 and 15 are f[11] and
    // f[12].
    p.cpuTicks = std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
    p.threads = std::atoi(f[17].c_str());
    std::istringstream status(readText(base + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) p.rssKb = std::atol(line.c_str() + 6);
    // One entry per open descriptor; the digit test skips "." and "..". Where the folder may not
    // be read, the count stays as it was.
    if (DIR* d = opendir((base + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (isAllDigits(e->d_name)) ++p.fds;
        closedir(d);
    }
    if (withPss) {
        // Stays -1 when smaps_rollup cannot be read or has no Pss line, so a missing figure is not
        // taken for zero.
        p.pssKb = -1;
        std::istringstream rollup(readText(base + "/smaps_rollup"));
        // The colon is part of each key, so "Pss:" does not match the "Pss_Anon:" line.
        const std::pair<const char*, long ProcInfo::*> fields[] = {
            {"Pss:", &ProcInfo::pssKb},           {"Pss_Anon:", &ProcInfo::pssAnonKb},
            {"Pss_File:", &ProcInfo::pssFileKb},  {"Pss_Shmem:", &ProcInfo::pssShmemKb},
            {"Private_Dirty:", &ProcInfo::privateDirtyKb}, {"SwapPss:", &ProcInfo::swapPssKb}};
        for (std::string line; std::getline(rollup, line);)
            for (const auto& [name, member] : fields)
                if (line.rfind(name, 0) == 0) p.*member = std::atol(line.c_str() + std::strlen(name));
    }
    return p;
}

// Lists root and its descendants, parents before children. The root is in the result even when it
// is no longer running, so callers check that first.
std::vector<int> processTree(int root) {
    std::multimap<int, int> children;
    for (int pid : allPids()) {
        const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        // The process ended after its pid was listed, and its stat text is empty.
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        int parent = 0;
        if (fields >> state >> parent) children.emplace(parent, pid);
    }
    std::vector<int> out{root};
    // The list is also the queue: children are appended while it is walked, which is why it goes
    // by index. With 10 the parent of 11 and 11 of 12, it grows from {10} to {10, 11} to {10, 11,
    // 12}.
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto [b, e] = children.equal_range(out[i]);
        for (auto it = b; it != e; ++it) out.push_back(it->second);
    }
    return out;
}

// Leaves kind as it was when the text is not known.
bool parseEngineKind(const std::string& text, EngineKind& kind) {
    if (text == "stand-in") kind = EngineKind::StandIn;
    else if (text == "routing") kind = EngineKind::Routing;
    else return false;
    return true;
}

// Handles one option and leaves the loop over the arguments to the caller. value is called only
// for options that take a value, so a caller can step to the next argument inside it. Unknown lets
// the caller try its own options, while Bad means the option was known but its value was not.
OptionRead readRunOption(const std::string& a, const std::function<std::string()>& value, RunOptions& opt) {
    if (a == "--xvfb") opt.xvfb = true;
    else if (a == "--engine") return parseEngineKind(value(), opt.engine) ? OptionRead::Taken : OptionRead::Bad;
    else if (a == "--account") opt.account = value();
    else if (a == "--password") opt.password = value();
    else if (a == "--verbose") opt.verbose = true;
    else if (a == "--host-network") opt.hostNetworkOnly = true;
    else if (a == "--keep") opt.keepFolder = true;
    else if (a == "--user") opt.user = value();
    else if (a == "--all-regions") opt.demoRegion = false;
    else if (a == "--no-session-bus") opt.sessionBus = false;
    else return OptionRead::Unknown;
    return OptionRead::Taken;
}

// Gives the words parseEngineKind reads; the two must be kept in step.
const char* engineKindName(EngineKind kind) {
    return kind == EngineKind::StandIn ? "stand-in" : "routing";
}

// The folder's path is built from m_opt, and members are initialised in the order of their
// declaration, so m_opt has to be declared before m_dir.
ClientRun::ClientRun(RunOptions options)
    : m_opt(std::move(options)),
      // Beside the build's programs, so the program files can be hard links.
      m_dir(m_opt.binDir + QStringLiteral("/../bench-run-XXXXXX"))
{
}

ClientRun::~ClientRun()
{
    // Runs before the members are destroyed: the processes must have ended, and the pid file must
    // still be readable, when m_dir removes the folder.
    stop();
}

bool ClientRun::start()
{
    if (!m_dir.isValid()) {
        m_error = "cannot make a temporary folder beside " + m_opt.binDir.toStdString();
        return false;
    }
    if (m_opt.keepFolder) {
        m_dir.setAutoRemove(false);
        std::fprintf(stderr, "the run's folder: %s\n", qPrintable(m_dir.path()));
    }
    m_uid = geteuid();
    m_gid = getegid();
    // Only root can change user, so --user has no effect otherwise. Naming an account with uid 0
    // is accepted but switches nothing.
    if (m_uid == 0 && !m_opt.user.empty()) {
        const passwd* pw = getpwnam(m_opt.user.c_str());
        if (!pw) {
            m_error = "no user " + m_opt.user + " to run the client as (--user)";
            return false;
        }
        m_switchUser = pw->pw_uid != 0;
        m_uid = pw->pw_uid;
        m_gid = pw->pw_gid;
    }
    // The client ends every engine of its user at start: a run must not take another's.
    for (int pid : allPids()) {
        // Comes after the user is settled, because the owner of each engine found is compared with
        // m_uid.
        const auto p = readProc(pid);
        struct stat st {};
        if (p && p->name.rfind("Kestrune", 0) == 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 &&
            st.st_uid == m_uid) {
            m_error = "an engine already runs (pid " + std::to_string(pid) +
                      "); the client would end it at start. Stop it (or wait for the tests using it) first.";
            return false;
        }
    }
    if (!servicePortsFree()) {
        static bool told = false;
        std::string why;
        // The ports are tried again inside the new namespace; --host-network stops the run here
        // instead of entering one.
        if (m_opt.hostNetworkOnly || !enterPrivateNetwork(why) || !servicePortsFree()) {
            m_error = "127.0.0.1:18080 (TCP, the build's service address) or 127.0.0.1:10570 (UDP, the engine "
                      "channel) is taken by another client, scripts/run.sh or a benchmark" +
                      (why.empty() ? std::string() : "; " + why);
            return false;
        }
        if (!told) {
            told = true;
            std::fprintf(stderr, "note: 18080 or 10570 taken here: running in a network namespace of the benchmark's "
                                 "own (a routing engine there scans /proc instead of hearing process starts)\n");
        }
    }
    // The folder comes first because the service keeps its database and log there. The display and
    // the bus must be up before the environment is built, which takes their addresses from
    // m_displayName and m_busAddress.
    if (!prepareFolder() || !startService()) return false;
    startLines();
    if (m_opt.xvfb && !startDisplay()) return false;
    if (m_opt.sessionBus && !startSessionBus()) return false;

    auto env = QProcessEnvironment::systemEnvironment();
    // Together with the QT_QPA_PLATFORM set below, this keeps the client off the Wayland desktop
    // of whoever runs the benchmark.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (!m_displayName.isEmpty()) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), m_displayName);
    } else {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    // The engine inherits this from the client, and enginePid looks for the pid file below this
    // folder.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    // Removed even when no bus was started: otherwise the client would reach the caller's own
    // session bus.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    if (!m_busAddress.isEmpty()) env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    if (m_switchUser) {
        env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("USER"), QString::fromStdString(m_opt.user));
        env.insert(QStringLiteral("LOGNAME"), QString::fromStdString(m_opt.user));
        runAs(m_client, m_uid, m_gid);
    }
    m_client.setProcessEnvironment(env);
    m_client.setWorkingDirectory(m_dir.filePath(QStringLiteral("bin")));
    // One stream for both outputs, so readClient sees the marks whichever of the two they are
    // written to.
    m_client.setProcessChannelMode(QProcess::MergedChannels);
    // NORVELA_BENCH_WRAPPER runs the client under a tool (a profiler, say): the words of
    // the variable, then the client.
    const QString program = m_dir.filePath(QStringLiteral("bin/norvela"));
    // Split at blanks with no quoting, so one word cannot hold a blank. "tool -x" starts tool with
    // the arguments -x and the client's path; m_client and clientPid then refer to the tool.
    QStringList wrapper = qEnvironmentVariable("NORVELA_BENCH_WRAPPER").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The start-up marks are timed from here, on the clock the client's marks carry.
    m_launchUs = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
    if (wrapper.isEmpty()) {
        m_client.start(program, {});
    } else {
        const QString tool = wrapper.takeFirst();
        m_client.start(tool, wrapper << program);
    }
    if (!m_client.waitForStarted(10000)) {
        m_error = "the client did not start: " + m_client.errorString().toStdString();
        return false;
    }
    return true;
}

bool ClientRun::prepareFolder()
{
    const QString bin = m_dir.filePath(QStringLiteral("bin"));
    QDir().mkpath(bin + QStringLiteral("/func"));
    QDir().mkpath(m_dir.filePath(QStringLiteral("run")));
    // A runtime folder is expected to be open to its owner alone.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!linkOrCopy(m_opt.binDir + QStringLiteral("/norvela"), bin + QStringLiteral("/norvela"))) {
        m_error = "cannot copy the client from " + m_opt.binDir.toStdString();
        return false;
    }
    QFile::link(m_opt.binDir + QStringLiteral("/tovasker"), bin + QStringLiteral("/tovasker"));
    const QString engine = m_opt.binDir + QStringLiteral("/func/Kestrune");
    if (m_opt.engine == EngineKind::Routing) {
        // A copy of its own: the rights go on this file, never on the build's.
        if (!QFile::copy(engine, bin + QStringLiteral("/func/Kestrune"))) {
            m_error = "cannot copy the engine " + engine.toStdString();
            return false;
        }
        if (m_switchUser) {
            // As an installation has them (packaging/grant-rights.sh), so the engine routes
            // while it runs as the client's user.
            QProcess setcap;
            // The rights are set on the finished copy, and the later change of owner leaves this
            // file out: a chown would clear them.
            setcap.start(QStringLiteral("setcap"), {QStringLiteral("cap_net_admin+ep"),
                                                    bin + QStringLiteral("/func/Kestrune")});
            if (!setcap.waitForFinished(10000) || setcap.exitCode() != 0)
                std::fprintf(stderr, "note: setcap failed (%s): the routing engine will lack its rights\n",
                             setcap.readAllStandardError().constData());
        }
    } else {
        // The same engine speaking the whole contract without routing: the client starts
        // func/Kestrune with its fixed arguments, so a two-line script adds "-route=false"
        // and hands over to it (exec: the engine keeps the script's pid and its own name).
        QDir().mkpath(bin + QStringLiteral("/func/engine"));
        // The real engine sits one folder deeper because the script takes its place at
        // func/Kestrune.
        if (!linkOrCopy(engine, bin + QStringLiteral("/func/engine/Kestrune"))) {
            m_error = "cannot copy the engine " + engine.toStdString();
            return false;
        }
        const QString script = bin + QStringLiteral("/func/Kestrune");
        writeFile(script, "#!/bin/sh\n"
                          "real=\"$(dirname \"$0\")/engine/Kestrune\"\n"
                          "if [ \"$1\" = stop ]; then exec \"$real\" \"$@\"; fi\n"
                          "exec \"$real\" \"$@\" -route=false\n");
        // Others need to read it as well as run it: the shell opens the script as the client's
        // user, while the file may belong to root.
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    }
    // Signed in at start with saved credentials: the password in the client's own stored
    // form, made with the client's own scrambler; the first-start guide already seen.
    const std::string ini = "savepass 1\nusername " + m_opt.account + "\npasswd " + scrambleText(m_opt.password) +
                            "\nfirsttime 1\n";
    // The client runs with bin as its working folder and finds its settings there.
    if (!writeFile(bin + QStringLiteral("/tovasker.ini"), QByteArray::fromStdString(ini))) {
        m_error = "cannot write the settings file";
        return false;
    }
    if (m_opt.demoRegion &&
        !writeFile(bin + QStringLiteral("/sp.bi"), QStringLiteral("{\"gprovince\": [\"北京\"], \"gcity\": [\"东城区\"]}\n").toUtf8())) {
        m_error = "cannot write the region choice";
        return false;
    }
    if (m_switchUser) {
        // What the client and the engine write is theirs; the program files stay root's.
        QDir().mkpath(m_dir.filePath(QStringLiteral("home")));
        // The temporary folder is made for its owner alone, so the client's user could not enter
        // it without this.
        chmod(m_dir.path().toLocal8Bit().constData(), 0755);
        // Names just the folders and the files written above. The client's program file is left
        // out because it may be a hard link, and a new owner would then show on the build's file
        // as well.
        for (const QString& own : {m_dir.filePath(QStringLiteral("home")), m_dir.filePath(QStringLiteral("run")), bin,
                                   bin + QStringLiteral("/tovasker.ini"), bin + QStringLiteral("/sp.bi"),
                                   bin + QStringLiteral("/func"),
                                   bin + QStringLiteral("/func/engine")}) {
            if (QFileInfo::exists(own) && lchown(own.toLocal8Bit().constData(), m_uid, m_gid) != 0) {
                m_error = "cannot hand " + own.toStdString() + " to the client's user";
                return false;
            }
        }
    }
    return true;
}

// Starts a program with the client's rights and returns at once. args must include the program's
// own name as its first entry, since path is not added. Returns 0 when fork fails; a failed change
// of user or exec shows only as exit code 126 or 127, and the caller has to wait for the pid.
int ClientRun::spawnAsClientUser(const std::string& path, const std::vector<std::string>& args) const
{
    // Built before fork, so that the child has little left to do before exec. The pointers lead
    // into args, which outlives the call.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        // Same order as in runAs: the user goes last.
        if (m_switchUser && (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0)) _exit(126);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Falls back to the number as text when the uid has no account entry.
std::string ClientRun::clientUser() const
{
    if (const passwd* pw = getpwuid(m_uid)) return pw->pw_name;
    return std::to_string(m_uid);
}

bool ClientRun::startService()
{
    m_service.setProgram(m_opt.binDir + QStringLiteral("/norvela-devservice"));
    QStringList args{QStringLiteral("--port"), QString::number(kServicePort), QStringLiteral("--db"),
                     m_dir.filePath(QStringLiteral("devservice.sqlite"))};
    // startLines makes the same search, so either danted or the service's own listeners take the
    // demo lines. The two searches must stay alike, or both or neither would stand there.
    if (QStandardPaths::findExecutable(QStringLiteral("danted"), {QStringLiteral("/usr/sbin")}).isEmpty())
        args << QStringLiteral("--line-listeners");
    m_service.setArguments(args);
    m_service.setProcessChannelMode(QProcess::MergedChannels);
    // Goes to a file, so nobody has to drain a pipe during the run, and the loop below can look
    // for the ready message in it.
    m_service.setStandardOutputFile(m_dir.filePath(QStringLiteral("devservice.log")));
    m_service.start();
    if (!m_service.waitForStarted(10000)) {
        m_error = "the development service did not start (" + m_service.program().toStdString() + ")";
        return false;
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000) {
        // A service that has already ended will not get ready; its log becomes the error text
        // without waiting out the 30 seconds.
        if (m_service.state() == QProcess::NotRunning) break;
        if (readText(m_dir.filePath(QStringLiteral("devservice.log")).toStdString()).find("listening on") !=
            std::string::npos)
            return true;
        QThread::msleep(50);
    }
    m_error = "the development service did not listen: " +
              readText(m_dir.filePath(QStringLiteral("devservice.log")).toStdString());
    return false;
}

void ClientRun::startLines()
{
    // As scripts/run.sh does: danted without authentication on the demo lines that answer,
    // so a routing engine's health checks find a real SOCKS5 server. Without danted the
    // service's plain listeners stand there.
    const QString danted = QStandardPaths::findExecutable(QStringLiteral("danted"), {QStringLiteral("/usr/sbin")});
    if (danted.isEmpty()) return;
    QByteArray conf = "logoutput: " + m_dir.filePath(QStringLiteral("danted.log")).toUtf8() + "\n";
    for (const char* ip : {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4", "127.0.2.1", "127.0.2.2", "127.0.3.1"})
        conf += QByteArray("internal: ") + ip + " port = 1080\n";
    conf += "external: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n";
    // A change of user needs root, so these two settings are written only then.
    if (geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
    // Clients are taken from loopback addresses only, and they can reach nothing but loopback
    // addresses.
    conf += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate udpreply }\n";
    writeFile(m_dir.filePath(QStringLiteral("danted.conf")), conf);
    m_danted.setProcessChannelMode(QProcess::MergedChannels);
    m_danted.setStandardOutputFile(m_dir.filePath(QStringLiteral("danted.out")));
    m_danted.start(danted, {QStringLiteral("-f"), m_dir.filePath(QStringLiteral("danted.conf")), QStringLiteral("-p"),
                            m_dir.filePath(QStringLiteral("danted.pid"))});
    // The result is not used: a run goes on even if danted does not start.
    m_danted.waitForStarted(5000);
}

bool ClientRun::startDisplay()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        std::fprintf(stderr, "Xvfb not found: running offscreen\n");
        // m_displayName stays empty, which makes start choose the offscreen platform.
        return true;
    }
    // -displayfd: Xvfb picks a free display itself and tells its number once it listens.
    m_display.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                           QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                           QStringLiteral("tcp")});
    // Xvfb writes just the number: "99" becomes ":99". Its error output is kept apart, so it
    // cannot be mistaken for that line and is there for the message below.
    if (const auto display = firstLineOf(m_display, 15000)) {
        m_displayName = QStringLiteral(":") + *display;
        return true;
    }
    m_error = "Xvfb did not start: " + m_display.readAllStandardError().toStdString();
    return false;
}

bool ClientRun::startSessionBus()
{
    // Qt's accessibility bridge connects to the session bus while the first texts are set.
    // A desktop session has the bus running; without one, libdbus starts dbus-launch and
    // waits for it, which a user's start never pays.
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        std::fprintf(stderr, "dbus-daemon not found: the client runs without a session bus\n");
        // m_busAddress stays empty, and start then leaves the bus variable unset.
        return true;
    }
    // The socket lies in the run folder, which prepareFolder has already handed to the client's
    // user, so the bus can create it after the switch.
    const QString socket = m_dir.filePath(QStringLiteral("run/bus"));
    if (m_switchUser) runAs(m_bus, m_uid, m_gid);  // the bus lets in only its own user
    m_bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                         QStringLiteral("--print-address=1"), QStringLiteral("--address=unix:path=") + socket});
    // The address is printed once the bus is listening, so the client can connect as soon as this
    // returns.
    if (const auto address = firstLineOf(m_bus, 15000)) {
        m_busAddress = *address;
        return true;
    }
    m_error = "the session bus did not start: " + m_bus.readAllStandardError().toStdString();
    return false;
}

// Takes what has arrived without waiting. Whole lines are searched for marks and a half line stays
// in m_pending for the next call. Once m_output passes 1 MiB, its older part is cut so that the
// last 512 KiB remain.
void ClientRun::readClient()
{
    const QByteArray chunk = m_client.readAll();
    if (chunk.isEmpty()) return;
    m_output += chunk.toStdString();
    m_pending += chunk.toStdString();
    std::size_t end;
    while ((end = m_pending.find('\n')) != std::string::npos) {
        const std::string line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        if (m_opt.verbose) std::fprintf(stderr, "client: %s\n", line.c_str());
        char name[64];
        long long ms = 0;
        long long atUs = 0;
        // %63s leaves room for the closing null in name. With all three fields the time is counted
        // from m_launchUs and rounded to the nearest millisecond: a launch at 5000000 and a mark
        // at 5123600 give (123600 + 500) / 1000 = 124. With two fields the client's own count is
        // used. emplace keeps the first mark of a name, so a repeated phase does not move it.
        const int fields = std::sscanf(line.c_str(), "startup-phase %63s %lld at %lld", name, &ms, &atUs);
        // From the launch when the client says when (its own count starts from the system's
        // 10 ms ticks of its start, rounded down).
        if (fields == 3 && atUs >= m_launchUs) m_marks.emplace(name, (atUs - m_launchUs + 500) / 1000);
        else if (fields >= 2) m_marks.emplace(name, ms);
    }
    // Only the marks matter after start-up: the whole output is kept for error reports,
    // but not without bound over an hour.
    if (m_output.size() > (1u << 20)) m_output.erase(0, m_output.size() - (1u << 19));
}

bool ClientRun::waitForMark(const std::string& name, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        // Reads before looking at the clock or the process, so a mark already written is found
        // even with a timeout of 0 or after the client has ended.
        readClient();
        if (m_marks.count(name)) return true;
        if (t.elapsed() >= timeoutMs || m_client.state() == QProcess::NotRunning) return false;
        m_client.waitForReadyRead(100);
    }
}

// Lets time pass while still taking the client's output; a plain sleep would leave it unread.
// Returns early when the client ends, so callers that need the full time must check clientRunning.
void ClientRun::idle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms && m_client.state() != QProcess::NotRunning) {
        m_client.waitForReadyRead(static_cast<int>(std::min<qint64>(1000, ms - t.elapsed())));
        readClient();
    }
}

// The engine writes its pid file in its user's runtime folder (this run's own "run").
std::optional<int> ClientRun::enginePid() const
{
    const QDir state(m_dir.filePath(QStringLiteral("run/kestrune")));
    for (const QString& name : state.entryList({QStringLiteral("kestrune-*.pid")}, QDir::Files)) {
        const std::string text = readText(state.filePath(name).toStdString());
        // An empty or half-written file gives 0 and is passed over; a later call can find the
        // number.
        const int pid = std::atoi(text.c_str());
        if (pid <= 0) continue;
        // A pid file can outlast its engine and the number can go to another process, so the name
        // is checked too.
        const auto p = readProc(pid);
        if (p && p->name.rfind("Kestrune", 0) == 0) return pid;
    }
    return std::nullopt;
}

// Polls for the pid file and uses idle between tries, so the client's output is read meanwhile.
std::optional<int> ClientRun::waitForEngine(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (auto pid = enginePid()) return pid;
        idle(100);
    }
    return std::nullopt;
}

// Gives 0 when the client is not running.
int ClientRun::clientPid() const
{
    return static_cast<int>(m_client.processId());
}

bool ClientRun::clientRunning() const
{
    return m_client.state() != QProcess::NotRunning;
}

// Words for an error report; a crash is told apart because the exit code means nothing then.
std::string ClientRun::clientEnd() const
{
    if (m_client.state() != QProcess::NotRunning) return "running";
    if (m_client.exitStatus() == QProcess::CrashExit) return "crashed (" + m_client.errorString().toStdString() + ")";
    return "exit code " + std::to_string(m_client.exitCode());
}

// The client with its descendants, and the engine. The engine is added by its pid file if it is
// not below the client in the process tree, and the search keeps it from being counted twice. The
// service, display, bus and danted are children of the benchmark and stay out of the figures.
std::vector<int> ClientRun::measuredProcesses() const
{
    std::vector<int> pids;
    if (clientRunning()) pids = processTree(clientPid());
    if (auto engine = enginePid(); engine && std::find(pids.begin(), pids.end(), *engine) == pids.end())
        pids.push_back(*engine);
    return pids;
}

void ClientRun::stop()
{
    // Both a caller and the destructor may call this; the second call does nothing. The flag is
    // not cleared again, so one object serves one run.
    if (m_stopped) return;
    m_stopped = true;
    // Asked before the client is told to end, to know whether there is an engine to wait for.
    const auto engine = enginePid();
    if (m_client.state() != QProcess::NotRunning) {
        // The normal end: the client closes its window and stops the engine itself.
        ::kill(static_cast<pid_t>(m_client.processId()), SIGTERM);
        // The client gets 20 seconds, as it has its engine to stop too, before it is killed.
        if (!m_client.waitForFinished(20000)) {
            m_client.kill();
            m_client.waitForFinished(5000);
        }
    }
    if (engine) {
        // Up to 3 seconds for the engine to go by itself, then SIGTERM, another 3 seconds and
        // SIGKILL. The loops end as soon as enginePid finds nothing.
        for (int i = 0; i < 30 && enginePid(); ++i) QThread::msleep(100);
        if (enginePid()) ::kill(*engine, SIGTERM);
        for (int i = 0; i < 30 && enginePid(); ++i) QThread::msleep(100);
        if (enginePid()) ::kill(*engine, SIGKILL);
    }
    // The helpers go last, so the client still has its display, bus and service while it shuts
    // down. Helpers that were not started are skipped.
    for (QProcess* p : {&m_display, &m_bus, &m_danted, &m_service}) {
        if (p->state() == QProcess::NotRunning) continue;
        p->terminate();
        if (!p->waitForFinished(5000)) {
            p->kill();
            p->waitForFinished(2000);
        }
    }
}

}  // namespace norvela::bench
