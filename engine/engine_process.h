// Starting and stopping the proxy engine program, and the restart thread.
#pragma once

#include "engine/app_catalogue.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvela {

class EngineChannel;

// Everything the engine's command line is made of.
struct EngineStartParams {
    std::string userName;  // ANSI code page, as typed
    std::string password;
    int purchasedCount = 0;
    int runMode = Games;
    int lineType = 1;
    bool virtualMac = false;
    bool reuseIp = false;
    bool testMode = false;  // "-test": the engine's output stays visible
    std::string noticePort = "10570";     // where the client listens
    std::string getNoticePort = "10571";  // where the engine listens
    AppMap chosenApps;
};

// Values from ClientState (the purchased count is the sign-in reply's); testMode is the
// client's "-test".
EngineStartParams engineParamsFromState(bool testMode);

// The executable names (-app) and counted names (-statistics) of the chosen programs of
// the run mode, each list ending in " test.exe".
struct EngineNameLists {
    std::string appList;
    std::string statisticsList;
    std::vector<std::string> trueNames;  // to register with the channel, in order
};
EngineNameLists engineNameLists(const EngineStartParams& params);

// The engine's arguments, one element per argument. Each value is a single element, so an
// account name or password with blanks, quotes or leading "-" never adds or changes an
// argument.
std::vector<std::string> engineArguments(const EngineStartParams& params);

// func/Kestrune beside the client (func\Kestrune.exe on Windows).
std::string defaultEnginePath();

// How long a stop lets the engine's own "stop" run before it is killed.
inline constexpr int kEngineStopBoundMs = 5000;

// Starts and stops the engine. Restarts run on a worker thread owned by this object, one at
// a time: a restart asked for while another waits replaces it, and a stop cancels a waiting
// restart and makes a running one leave no engine behind. No call blocks for longer than a
// stop (bounded by kEngineStopBoundMs).
class EngineProcess {
public:
    static EngineProcess& instance();

    explicit EngineProcess(EngineChannel& channel, std::string enginePath = defaultEnginePath(),
                           int stopBoundMs = kEngineStopBoundMs);
    ~EngineProcess();  // cancels a waiting restart, ends the worker (at most one stop's time)
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    const std::string& enginePath() const { return m_enginePath; }
    // Told when the engine could not be started ("错误码： " and the error), from the thread
    // that tried; the window shows it. Default: the debug log.
    void setStartErrorHandler(std::function<void(const std::string& text)> handler);

    // Cancels a waiting restart, resets the channel, kills every "Kestrune*" program tree,
    // then runs the engine with "stop" and waits for it at most the stop bound (then kills it).
    void stopEngine();
    // At the client's start: ends an engine a previous run left behind (every "Kestrune*"
    // program tree, then the engine's own "stop"), on the worker, so the window does not
    // wait for it. The channel is left alone: it has served no engine yet. A restart asked
    // for meanwhile runs after it (and stops first anyway).
    void stopLeftoverEngineAsync();
    // Rebuilds the channel's registered names and launches the engine without waiting.
    bool startEngine(const EngineStartParams& params);
    // Stop, then start, on the worker; returns at once. A restart not yet begun is replaced.
    void restartAsync(EngineStartParams params);
    // Waits until no restart is waiting or running (tests, and the program's end).
    void waitForRestart();
    // Restarts that reached their start step, and starts that succeeded (tests).
    int startsAttempted() const;

private:
    void workerLoop();
    void ensureWorkerLocked();
    void stopSequence();
    void endEnginePrograms();

    EngineChannel& m_channel;
    std::string m_enginePath;
    int m_stopBoundMs;

    mutable std::mutex m_restartLock;  // guards the restart state below; signalled through m_restartWake
    std::condition_variable m_restartWake;
    std::optional<EngineStartParams> m_pending;
    std::uint64_t m_stopEpoch = 0;  // counts stops, so a restart sees one that came meanwhile
    bool m_busy = false;
    bool m_leftoverStop = false;  // stopLeftoverEngineAsync asked, not yet begun
    bool m_quit = false;
    int m_starts = 0;
    std::thread m_worker;

    std::mutex m_lock;  // guards m_startError
    std::function<void(const std::string&)> m_startError;
};

}  // namespace norvela
