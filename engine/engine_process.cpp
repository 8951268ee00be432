#include "engine/engine_process.h"

#include "app/debug_log.h"
#include "engine/engine_channel.h"
#include "platform/platform.h"
#include "platform/process_list.h"
#include "platform/process_runner.h"
#include "platform/thread_priority.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <map>
#include <set>
#include <vector>
#include <cstdio>
#include <cstring>

namespace norvela {
namespace {

constexpr const char* kEngineBaseName = "Kestrune";

std::string folderOf(const std::string& path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Ends every engine started from this very file by this user, with its children: not
// another client's engine (another folder), not another user's (whose executable path this
// user cannot read, and whom killProcess refuses). An engine holding file capabilities
// shows no path either; its own "stop" ends it.
void endEngineTrees(const std::string& enginePath) {
    const std::string fileName = enginePath.substr(enginePath.find_last_of("/\\") + 1);
    const auto snapshot = platform::processSnapshot();
    std::multimap<std::uint32_t, std::uint32_t> children;
    std::vector<std::uint32_t> pending;
    for (const auto& p : snapshot) {
        children.emplace(p.parentPid, p.pid);
        if (!sameNameIgnoringCase(p.exeName, fileName)) continue;
        const std::string path = platform::processExePath(p.pid);
        std::error_code error;
        if (!path.empty() && (path == enginePath || std::filesystem::equivalent(path, enginePath, error)))
            pending.push_back(p.pid);
    }
    std::set<std::uint32_t> doomed;
    while (!pending.empty()) {
        const std::uint32_t pid = pending.back();
        pending.pop_back();
        if (!doomed.insert(pid).second) continue;
        const auto [from, to] = children.equal_range(pid);
        for (auto it = from; it != to; ++it) pending.push_back(it->second);
    }
    for (const std::uint32_t pid : doomed) platform::killProcess(pid);
}

}  // namespace

EngineStartParams engineParamsFromState(bool testMode) {
    const ClientState& s = ClientState::instance();
    EngineStartParams p;
    p.userName = s.userName;
    p.password = s.password;
    p.purchasedCount = s.purchasedCount;
    p.runMode = s.runMode;
    p.lineType = s.lineType;
    p.virtualMac = s.useVirtualMac;
    p.reuseIp = s.reuseIp;
    p.testMode = testMode;
    p.chosenApps = s.chosenApps;
    return p;
}

EngineNameLists engineNameLists(const EngineStartParams& params) {
    EngineNameLists lists;
    auto join = [](std::string& list, const std::string& name) {
        if (!list.empty()) list += ' ';
        list += name;
    };
    for (const auto& [name, entry] : params.chosenApps) {
        if (entry.kind != params.runMode) continue;
        for (const auto& exe : entry.exeNames) join(lists.appList, exe);
        for (const auto& trueName : entry.trueNames) {
            join(lists.statisticsList, trueName);
            lists.trueNames.push_back(trueName);
        }
    }
    lists.appList += " test.exe";
    lists.statisticsList += " test.exe";
    return lists;
}

std::vector<std::string> engineArguments(const EngineStartParams& params) {
    const EngineNameLists lists = engineNameLists(params);
    std::vector<std::string> args{"-app", lists.appList};
    if (params.virtualMac) args.push_back("-fictitious=true");
    args.push_back("-statistics=" + lists.statisticsList);
    args.push_back(params.lineType == 2 ? "-changeip=true" : "-changeip=false");
    args.insert(args.end(), {"-name", params.userName, "-passwd", params.password, "-appnumb",
                             std::to_string(params.purchasedCount), "-getnotice=" + params.getNoticePort,
                             "-notice=" + params.noticePort});
    if (params.runMode == Simulators) args.push_back("-Single");
    args.insert(args.end(), {"-active=false", "-QuestioningMode=true"});
    if (params.reuseIp) args.push_back("-parameter=true");
    return args;
}

std::string defaultEnginePath() {
    return platform::joinPath(platform::joinPath(platform::programDir(), "func"),
                              platform::programFileName(kEngineBaseName));
}

EngineProcess& EngineProcess::instance() {
    static EngineProcess process(EngineChannel::instance());
    return process;
}

EngineProcess::EngineProcess(EngineChannel& channel, std::string enginePath, int stopBoundMs)
    : m_channel(channel), m_enginePath(std::move(enginePath)), m_stopBoundMs(stopBoundMs) {}

EngineProcess::~EngineProcess() {
    {
        std::lock_guard guard(m_restartLock);
        m_pending.reset();
        m_quit = true;
    }
    m_restartWake.notify_all();
    if (m_worker.joinable()) m_worker.join();
}

void EngineProcess::setStartErrorHandler(std::function<void(const std::string& text)> handler) {
    std::lock_guard guard(m_lock);
    m_startError = std::move(handler);
}

void EngineProcess::stopSequence() {
    m_channel.reset();
    endEnginePrograms();
}

void EngineProcess::endEnginePrograms() {
    endEngineTrees(m_enginePath);
    platform::RunOptions options;
    options.workDir = folderOf(m_enginePath);  // the same folder the engine runs in
    bool timedOut = false;
    if (platform::runHiddenAndWaitAtMost({m_enginePath, "stop"}, m_stopBoundMs, options, &timedOut) ==
        platform::kRunFailed && !timedOut) {
        std::printf("error code:%d\n", errno);
        std::fflush(stdout);
    }
    if (timedOut) writeDebugLog("engine stop did not end in time and was killed");
}

void EngineProcess::stopEngine() {
    {
        std::lock_guard guard(m_restartLock);
        m_pending.reset();
        ++m_stopEpoch;
    }
    stopSequence();
}

bool EngineProcess::startEngine(const EngineStartParams& params) {
    m_channel.clearRegisteredNames();
    for (const auto& trueName : engineNameLists(params).trueNames) m_channel.registerName(trueName, true);

    std::vector<std::string> command{m_enginePath};
    const auto args = engineArguments(params);
    command.insert(command.end(), args.begin(), args.end());
    // In a scope delegated to the user where the user's service manager runs: the engine
    // makes the groups of the programs it routes under its own, inside the user's tree.
    command = platform::inDelegatedScope(std::move(command));
    platform::RunOptions options;
    options.detachOutput = !params.testMode;
    options.workDir = folderOf(m_enginePath);
    if (platform::runHidden(command, options) >= 0) return true;

    const int error = errno;
    const std::string text = "错误码： " + std::to_string(error);
    std::function<void(const std::string&)> report;
    {
        std::lock_guard guard(m_lock);
        report = m_startError;
    }
    if (report) {
        report(text);
    } else {
        writeDebugLog(text + " " + m_enginePath);
    }
    return false;
}

void EngineProcess::restartAsync(EngineStartParams params) {
    std::lock_guard guard(m_restartLock);
    if (m_quit) return;
    m_pending = std::move(params);  // a restart that has not begun yet is superseded
    ensureWorkerLocked();
    m_restartWake.notify_all();
}

void EngineProcess::stopLeftoverEngineAsync() {
    std::lock_guard guard(m_restartLock);
    if (m_quit) return;
    m_leftoverStop = true;
    ensureWorkerLocked();
    m_restartWake.notify_all();
}

void EngineProcess::ensureWorkerLocked() {
    if (!m_worker.joinable()) m_worker = std::thread([this] { workerLoop(); });
}

void EngineProcess::workerLoop() {
    std::unique_lock guard(m_restartLock);
    for (;;) {
        m_restartWake.wait(guard, [this] { return m_quit || m_leftoverStop || m_pending.has_value(); });
        if (m_quit) return;
        if (m_leftoverStop) {
            // First, before any start: a restart's own stop would end the same programs.
            m_leftoverStop = false;
            m_busy = true;
            guard.unlock();
            // This stop runs while the window is being made: the process scan and the
            // engine's own stop (a program start) take a core the window's thread wants.
            // A thread of its own below the window's priority, whose child programs
            // inherit it here, does them; a start still waits for it.
            std::thread([this] {
                platform::lowerCurrentThreadPriority();
                endEnginePrograms();
            }).join();
            guard.lock();
            m_busy = false;
            m_restartWake.notify_all();
            continue;
        }
        EngineStartParams params = std::move(*m_pending);
        m_pending.reset();
        const std::uint64_t epoch = m_stopEpoch;
        m_busy = true;
        guard.unlock();
        stopSequence();
        guard.lock();
        // A stop or a newer restart that came during the stop wins over this start.
        if (m_quit || m_stopEpoch != epoch || m_pending) {
            m_busy = false;
            m_restartWake.notify_all();
            continue;
        }
        ++m_starts;
        guard.unlock();
        startEngine(params);
        guard.lock();
        if (m_stopEpoch != epoch || m_quit) {
            // A stop raced with the start and may have run before the engine existed.
            guard.unlock();
            stopSequence();
            guard.lock();
        }
        m_busy = false;
        m_restartWake.notify_all();
    }
}

void EngineProcess::waitForRestart() {
    std::unique_lock guard(m_restartLock);
    m_restartWake.wait(guard, [this] { return m_quit || (!m_busy && !m_pending && !m_leftoverStop); });
}

int EngineProcess::startsAttempted() const {
    std::lock_guard guard(m_restartLock);
    return m_starts;
}

}  // namespace norvela
