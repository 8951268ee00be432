// A tiny HTTP/1.1 server on 127.0.0.1 for tests: it keeps every request exactly as it
// arrived (so header order and body bytes can be checked) and answers each with a reply
// chosen by the test. One connection at a time, "Connection: close" on every reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norvela::testing {

struct RecordedRequest {
    std::string raw;     // request line, headers and body as received
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // Value of the first header with this name (case-insensitive); "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

struct CannedReply {
    int status = 200;
    std::vector<std::string> headers;  // extra lines, e.g. "Set-Cookie: a=1; Path=/"
    std::string body;
};

class RecordingServer {
public:
    using Responder = std::function<CannedReply(const RecordedRequest& request, int index)>;

    explicit RecordingServer(Responder responder = {});
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    std::u16string wideBaseUrl() const;
    std::vector<RecordedRequest> requests() const;
    int requestCount() const;

private:
    void run();
    void serve(int fd);

    Responder m_responder;
    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;  // guards m_requests
    std::vector<RecordedRequest> m_requests;
    std::thread m_thread;
};

// A loopback port that is held (bound) but never listened on, so connecting to it is
// refused at once and no other program can take it while the test runs.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string baseUrl() const;

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace norvela::testing

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace norvela::testing {

// libcurl is initialised once per test program, as the client's entry point does.
class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
    void TearDown() override { curl_global_cleanup(); }
};

}  // namespace norvela::testing
