// Fetching the update package with libcurl: a bounded download straight to a file, with
// the transfer limits of the updater and real progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace norvela::updater {

struct DownloadSettings {
    long lowSpeedBytes = 50;          // abort when slower than this ...
    long lowSpeedSeconds = 10;        // ... for this long
    std::int64_t maxBytesPerSecond = 2000000;
    std::uint64_t maxBytes = 0;       // the announced size: a longer reply is refused
    long connectTimeoutSeconds = 5;
};

struct DownloadResult {
    bool ok = false;
    bool tooLarge = false;
    std::string error;  // libcurl's error text, or why the reply was refused
    // What answered in the end, for saying why a package is not what was announced.
    long httpStatus = 0;
    std::string finalUrl;
    std::string contentType;
    long redirects = 0;
    std::uint64_t received = 0;
};

// At most this many redirects are followed, each to http or https only.
inline constexpr long kMaxRedirects = 5;

// Downloads an http or https address into `file` (created or truncated), following up to
// kMaxRedirects redirects to http or https addresses. `progress` gets
// the bytes received so far; `cancel` set aborts the transfer.
DownloadResult downloadToFile(const std::string& url, const std::string& file, const DownloadSettings& settings,
                              const std::function<void(std::uint64_t)>& progress,
                              const std::atomic<bool>* cancel);

}  // namespace norvela::updater
