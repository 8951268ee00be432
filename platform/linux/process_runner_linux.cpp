// Linux side of the process services: posix_spawn with an argument vector, and a
// /proc walk for killing a program tree by executable name.
#include "platform/process_runner.h"

#include "platform/process_list.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <map>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace norvela::platform {
namespace {

// Owns the posix_spawn attribute and file-action objects for one start.
class SpawnSetup {
public:
    SpawnSetup() {
        m_attrOk = posix_spawnattr_init(&m_attr) == 0;
        m_actionsOk = posix_spawn_file_actions_init(&m_actions) == 0;
    }
    ~SpawnSetup() {
        if (m_attrOk) posix_spawnattr_destroy(&m_attr);
        if (m_actionsOk) posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ok() const { return m_attrOk && m_actionsOk; }
    posix_spawnattr_t* attr() { return &m_attr; }
    posix_spawn_file_actions_t* actions() { return &m_actions; }

private:
    posix_spawnattr_t m_attr{};
    posix_spawn_file_actions_t m_actions{};
    bool m_attrOk = false;
    bool m_actionsOk = false;
};

// The child starts with default signal handling and nothing blocked, whatever the
// client itself has set up (its SIGTERM pipe, ignored SIGPIPE).
bool prepare(SpawnSetup& setup, const RunOptions& options, int outputFd) {
    if (!setup.ok()) return false;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (posix_spawnattr_setsigmask(setup.attr(), &none) != 0) return false;
    if (posix_spawnattr_setsigdefault(setup.attr(), &all) != 0) return false;
    if (posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0) return false;

    auto* fa = setup.actions();
    if (outputFd >= 0) {
        if (posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0) != 0) return false;
        if (posix_spawn_file_actions_adddup2(fa, outputFd, 1) != 0) return false;
        if (posix_spawn_file_actions_adddup2(fa, outputFd, 2) != 0) return false;
    } else if (options.detachOutput) {
        if (posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0) != 0) return false;
        if (posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0) != 0) return false;
        if (posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0) != 0) return false;
    }
    if (!options.workDir.empty() &&
        posix_spawn_file_actions_addchdir_np(fa, options.workDir.c_str()) != 0) {
        return false;
    }
    return true;
}

pid_t spawn(const std::vector<std::string>& args, const RunOptions& options, int outputFd) {
    if (args.empty() || args.front().empty()) return -1;
    SpawnSetup setup;
    if (!prepare(setup, options, outputFd)) return -1;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ) != 0) return -1;
    return pid;
}

int waitForExit(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return kRunFailed;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kRunFailed;
}

bool isAllDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Parent id from /proc/<pid>/stat; the command name in parentheses may hold blanks and
// parentheses itself, so the fields are read after the last ')'.
pid_t parentOf(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    if (!close) return -1;
    char state = 0;
    int ppid = -1;
    if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return -1;
    return ppid;
}

std::string executableName(pid_t pid) {
    const std::string exe = processExePath(static_cast<std::uint32_t>(pid));
    const auto cut = exe.find_last_of('/');
    return cut == std::string::npos ? exe : exe.substr(cut + 1);
}

}  // namespace

int runHiddenAndWait(const std::vector<std::string>& args, const RunOptions& options) {
    const pid_t pid = spawn(args, options, -1);
    if (pid <= 0) return kRunFailed;
    return waitForExit(pid);
}

int runHiddenAndWaitAtMost(const std::vector<std::string>& args, int timeoutMs, const RunOptions& options,
                           bool* timedOut) {
    if (timedOut) *timedOut = false;
    const pid_t pid = spawn(args, options, -1);
    if (pid <= 0) return kRunFailed;
    // Short sleeps: the child is ours, so polling costs nothing and needs no signal handler.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return kRunFailed;
        }
        if (r < 0 && errno != EINTR) return kRunFailed;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (timedOut) *timedOut = true;
    kill(pid, SIGKILL);
    return waitForExit(pid);
}

std::int64_t runHidden(const std::vector<std::string>& args, const RunOptions& options) {
    const pid_t pid = spawn(args, options, -1);
    if (pid <= 0) return -1;
    // Nobody waits for these children; a small reaper keeps them from staying zombies.
    std::thread([pid] { waitForExit(pid); }).detach();
    return pid;
}

CapturedRun runAndCapture(const std::vector<std::string>& args, const RunOptions& options) {
    CapturedRun result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    const pid_t pid = spawn(args, options, fds[1]);
    close(fds[1]);
    if (pid <= 0) {
        close(fds[0]);
        return result;
    }
    result.started = true;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fds[0]);
    result.exitCode = waitForExit(pid);
    return result;
}

int killProcessTreeByImageName(std::string_view imagePattern) {
    if (imagePattern.empty()) return 0;
    const std::string pattern(imagePattern);
    const uid_t me = geteuid();
    const pid_t self = getpid();

    std::multimap<pid_t, pid_t> children;  // parent -> child, same user only
    std::set<pid_t> roots;
    DIR* dir = opendir("/proc");
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        if (!isAllDigits(e->d_name)) continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        struct stat st{};
        const std::string procPath = std::string("/proc/") + e->d_name;
        if (stat(procPath.c_str(), &st) != 0 || st.st_uid != me) continue;
        const pid_t parent = parentOf(pid);
        if (parent > 0) children.emplace(parent, pid);
        const std::string name = executableName(pid);
        if (!name.empty() && pid != self && fnmatch(pattern.c_str(), name.c_str(), 0) == 0) roots.insert(pid);
    }
    closedir(dir);

    // Collect each root's descendants first, then kill; a killed parent's children would
    // otherwise be handed to another parent before we find them.
    std::set<pid_t> doomed;
    std::vector<pid_t> pending(roots.begin(), roots.end());
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        if (pid == self || !doomed.insert(pid).second) continue;
        auto [from, to] = children.equal_range(pid);
        for (auto it = from; it != to; ++it) pending.push_back(it->second);
    }
    int killed = 0;
    for (const pid_t pid : doomed)
        if (kill(pid, SIGKILL) == 0) ++killed;
    return killed;
}

std::vector<std::string> inDelegatedScope(std::vector<std::string> command) {
    // The user's manager listens on its private socket in the user's runtime folder; without
    // it (no systemd, a remote or tty login without lingering) systemd-run could not start
    // the program at all, so it is not asked.
    const std::string runtime = "/run/user/" + std::to_string(::getuid());
    struct stat manager {};
    if (::stat((runtime + "/systemd/private").c_str(), &manager) != 0 || !S_ISSOCK(manager.st_mode) ||
        manager.st_uid != ::getuid())
        return command;
    const char* tool = nullptr;
    for (const char* candidate : {"/usr/bin/systemd-run", "/bin/systemd-run"}) {
        if (::access(candidate, X_OK) == 0) {
            tool = candidate;
            break;
        }
    }
    if (!tool) return command;
    std::vector<std::string> scoped{tool, "--user", "--scope", "--quiet", "--collect", "-p", "Delegate=yes", "--"};
    scoped.insert(scoped.end(), command.begin(), command.end());
    return scoped;
}

}  // namespace norvela::platform
