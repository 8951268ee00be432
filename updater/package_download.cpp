/*
 * Streams an http or https reply through libcurl into a file and stops once it grows past the
 * announced size. downloadToFile hands one Sink to both libcurl callbacks: onData writes the bytes
 * and notes why it stopped, onProgress checks the caller's cancel flag. After the blocking
 * transfer those notes are read before libcurl's own code, which would show just a general write
 * error. The details of the reply are filled in for failed transfers too.
 */
#include "updater/package_download.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

namespace norvela::updater {
namespace {

// Borrows the file, the progress function and the cancel flag for one transfer and owns none of
// them. received counts the bytes fwrite has accepted.
struct Sink {
    std::FILE* file = nullptr;
    std::uint64_t received = 0;
    std::uint64_t limit = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    const std::function<void(std::uint64_t)>* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t bytes = size * count;
    // The announced size bounds what is kept: a longer reply is refused, not cut.
    if (sink->received + bytes > sink->limit) {
        // With limit 1000 and 900 received, a block of 200 is dropped whole, while one of 100
        // still fits. Returning less than bytes makes libcurl end the transfer.
        sink->tooLarge = true;
        return 0;
    }
    if (std::fwrite(data, 1, bytes, sink->file) != bytes) {
        sink->writeFailed = true;
        return 0;
    }
    sink->received += bytes;
    // The pointer and the function behind it are tested apart, since calling an empty
    // std::function throws.
    if (sink->progress && *sink->progress) (*sink->progress)(sink->received);
    return bytes;
}

// libcurl calls this while no data arrives as well, so a stalled transfer can be cancelled; a
// non-zero return aborts it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* sink = static_cast<Sink*>(user);
    return sink->cancel && sink->cancel->load() ? 1 : 0;
}

}  // namespace

DownloadResult downloadToFile(const std::string& url, const std::string& file, const DownloadSettings& settings,
                              const std::function<void(std::uint64_t)>& progress,
                              const std::atomic<bool>* cancel) {
    DownloadResult result;
    // Checked before fopen, so an existing file is not truncated for a download that cannot start.
    if (settings.maxBytes == 0) {
        result.error = "no package size announced";
        return result;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        result.error = "curl_easy_init failed";
        return result;
    }
    std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wb"), std::fclose);
    if (!out) {
        result.error = "cannot create " + file;
        return result;
    }
    Sink sink;
    sink.file = out.get();
    sink.limit = settings.maxBytes;
    sink.progress = &progress;
    sink.cancel = cancel;
    char errorText[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Mirrors and download services answer with a redirect; one to another scheme (file:,
    // ftp:) is refused by libcurl.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // A status of 400 or above fails the transfer, so an error page is not kept as the package.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
    // There is no total time limit: with the defaults, staying under 50 bytes a second for 10
    // seconds ends the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, settings.lowSpeedBytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings.lowSpeedSeconds);
    curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(settings.maxBytesPerSecond));
    // Refuses early when the server states its length; onData covers replies that state none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.maxBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode code = curl_easy_perform(c);
    // A full disk may show up only here, and the fclose in the unique_ptr drops its result.
    const bool flushed = std::fflush(out.get()) == 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.httpStatus);
    curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &result.redirects);
    const char* finalUrl = nullptr;
    // The string belongs to the curl handle, so it is copied before the handle is freed.
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &finalUrl) == CURLE_OK && finalUrl) result.finalUrl = finalUrl;
    const char* type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) result.contentType = type;
    result.received = sink.received;
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        result.tooLarge = true;
        result.error = "the package is larger than announced";
        return result;
    }
    if (sink.writeFailed || !flushed) {
        result.error = "cannot write " + file;
        return result;
    }
    if (code != CURLE_OK) {
        result.error = errorText[0] ? errorText : curl_easy_strerror(code);
        return result;
    }
    // A reply shorter than maxBytes also ends here; received tells its real length.
    result.ok = true;
    return result;
}

}  // namespace norvela::updater
