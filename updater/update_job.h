// The whole update, run on the wizard's worker thread: end the client, download, check,
// unpack, swap, report. Knows nothing of the window; it reports progress through a callback.
#pragma once

#include "updater/package_download.h"
#include "updater/update_manifest.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace norvela::updater {

struct UpdateJob {
    UpdateManifest manifest;
    std::string programFolder;   // where the client is installed and gets replaced
    std::string publicKey;       // hex; the build's key unless a test sets another
    DownloadSettings download;
    std::string clientProgram;   // file name of the client in the folder ("norvela")
    int clientWaitMs = 10000;    // how long the client gets to end by itself
    std::string reportUrl;       // where the result goes; empty: derived from the download address
    // A system-wide installation (the package put kPackageMarker in the folder) is updated
    // through the system's package installer: the checked .deb is downloaded into
    // userWorkFolder and handed to this command (its path appended).
    std::vector<std::string> packageInstaller = {"pkexec", "apt-get", "install", "-y"};
    std::string userWorkFolder;
};

// Present in a program folder that a system package installed (and updates).
inline constexpr char kPackageMarker[] = "norvela.package";

struct UpdateOutcome {
    bool ok = false;
    std::string message;  // for the user, Simplified Chinese
    std::string detail;   // for the log
};

// percent 0..100 and what is being done.
using ProgressFn = std::function<void(int percent, const std::string& stage)>;
using LogFn = std::function<void(const std::string& line)>;

UpdateOutcome runUpdate(const UpdateJob& job, const ProgressFn& progress, const LogFn& log,
                        const std::atomic<bool>* cancel);

// Ends every running copy of the client program of that folder (same user): waits up to
// waitMs for them to end by themselves, then ends them. Copies elsewhere are left alone.
// Returns how many had to be ended.
int endClientOf(const std::string& programFolder, const std::string& clientProgram, int waitMs);

// Sends the install result to the service; failures only reach the log.
void reportInstallResult(const std::string& url, const std::string& fromVersion, const std::string& toVersion,
                         bool ok, const std::string& detail, const LogFn& log);

}  // namespace norvela::updater
