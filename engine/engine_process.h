// Starting and stopping the proxy engine program, and the restart thread.
#pragma once

#include "engine/app_catalogue.h"

#include <functional>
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

class EngineProcess {
public:
    static EngineProcess& instance();

    explicit EngineProcess(EngineChannel& channel, std::string enginePath = defaultEnginePath());
    ~EngineProcess();  // waits for a running restart
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    const std::string& enginePath() const { return m_enginePath; }
    // Told when the engine could not be started ("错误码： " and the error), from the thread
    // that tried; the window shows it. Default: the debug log.
    void setStartErrorHandler(std::function<void(const std::string& text)> handler);

    // Resets the channel, kills every "Kestrune*" program tree, then runs the engine with
    // "stop" and waits for it.
    void stopEngine();
    // Rebuilds the channel's registered names and launches the engine without waiting.
    bool startEngine(const EngineStartParams& params);
    // Stop, then start, on the restart thread; a restart still running is waited for first.
    void restartAsync(EngineStartParams params);
    // Waits for the restart thread, if any.
    void waitForRestart();

private:
    EngineChannel& m_channel;
    std::string m_enginePath;
    std::mutex m_restartLock;  // guards m_restart
    std::thread m_restart;
    std::mutex m_lock;  // guards m_startError
    std::function<void(const std::string&)> m_startError;
};

}  // namespace norvela
