// What the main window needs from the subsystems below it (engine, VPN usage record,
// service requests, device identity, settings). The program wires the real ones;
// tests leave them empty or put fakes in. An empty function is skipped.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace norvela {

struct LoginDlgServices {
    // Usage record (lock created at initialisation, record stopped and lock deleted
    // when the window is destroyed; started at sign-in, stopped at sign-out; stopping
    // flushes).
    std::function<void()> createUsageLock;
    std::function<void()> startUsageRecord;
    std::function<void()> stopUsageRecord;
    std::function<void()> deleteUsageLock;
    // Proxy engine: stop a running engine; start the channel's receive/send threads.
    std::function<void()> stopEngine;
    // At window creation: end an engine a previous run left behind without making the
    // window wait (unset: stopEngine runs in place).
    std::function<void()> stopLeftoverEngine;
    std::function<void()> startEngineThreads;
    // VPN set-up value written when the window is created (failure ignored).
    std::function<void()> prohibitIpsec;
    // Settings file and the saved program choice, read when the window is created.
    std::function<void()> readSettings;
    std::function<void()> readSelectionFile;
    // Device identifier (also the union identifier).
    std::function<std::string()> computeDeviceId;
    // Start-up loader step: service base-URL discovery (runs on the loader thread).
    std::function<void()> resolveBaseUrl;
    // Synchronous sign-out request with the account name and session id.
    std::function<void(const std::u16string& accountName, const std::string& sessionId)> signOut;
    // Usage record of an ended proxied process (ANSI texts): process name, exit IP, city,
    // carrier, when the client first saw it and when it was reported gone (Unix seconds).
    std::function<void(const std::string& name, const std::string& ip, const std::string& city,
                       const std::string& carrier, std::int64_t startTime, std::int64_t goneTime)> addUsageRecord;
    // Addresses of the committed lines of the kind in force (the VPN server is one).
    std::function<std::vector<std::string>()> committedLineAddresses;
    // Ends a proxied process with its tree (the process table's context menu).
    std::function<void(std::uint32_t pid)> killProcessTree;
    // Opens a link in the user's browser.
    std::function<void(const std::u16string& url)> openInBrowser;
    // Line catalogue: the saved region choice ("sp.bi") read at start and written at the
    // end. The line lists themselves come from the service (fetchLineList, a kind's reply
    // text; empty: the service's own request).
    std::function<void()> loadSavedRegionChoice;
    std::function<void()> saveRegionChoice;
    std::function<std::string(int type)> fetchLineList;
    // The program catalogue reply (empty: the service's own request).
    std::function<std::string()> fetchAppCatalogue;
    // Stops the running engine and starts it again on the engine's restart thread.
    std::function<void()> restartEngine;
    // Starts a program of the client's folder from an argument vector (empty: the
    // platform's own start, with its window shown); true when it started.
    std::function<bool(const std::vector<std::string>& args)> startProgram;
    // A system message box (empty: each caller's own box or dialog).
    std::function<void(const QString& text, const QString& caption)> messageBox;
    // The pay page's view: off, the page only records its address and no helper program
    // is started (tests without a display for the helper).
    bool payWebEnabled = true;
};

}  // namespace norvela
