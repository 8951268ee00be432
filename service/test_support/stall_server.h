// A service that stalls, for tests: it accepts every connection on 127.0.0.1 (a port of
// its own choosing), reads what the client sends and never answers, keeping the
// connection open until it is destroyed. Header-only, so any test program can use it.
#pragma once

#include "service/test_support/loopback_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvela::testing {

class StallServer {
public:
    // onRequest runs on the server's thread with the bytes of each connection once they
    // first arrive (request line and headers at least).
    explicit StallServer(std::function<void(const std::string& request)> onRequest = {})
        : m_onRequest(std::move(onRequest))
    {
        const LoopbackListener listener = listenOnLoopback();
        m_listen = listener.fd;
        if (m_listen < 0) return;
        m_port = listener.port;
        m_thread = std::thread([this] { run(); });
    }
    ~StallServer()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (int fd : m_clients)
            if (fd >= 0) ::close(fd);
        if (m_listen >= 0) ::close(m_listen);
    }
    StallServer(const StallServer&) = delete;
    StallServer& operator=(const StallServer&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::u16string wideBaseUrl() const
    {
        const std::string s = baseUrl();
        return std::u16string(s.begin(), s.end());
    }
    int connectionCount() const { return m_connections.load(); }
    // Everything received so far, one text per connection.
    std::vector<std::string> requests() const
    {
        std::lock_guard guard(m_lock);
        return m_received;
    }

private:
    void run()
    {
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (int fd : m_clients) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept(m_listen, nullptr, nullptr);
                if (fd >= 0) {
                    m_clients.push_back(fd);
                    std::lock_guard guard(m_lock);
                    m_received.emplace_back();
                    ++m_connections;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {  // the client gave up: poll skips a negative descriptor
                    ::close(m_clients[i - 1]);
                    m_clients[i - 1] = -1;
                    continue;
                }
                std::string first;
                {
                    std::lock_guard guard(m_lock);
                    std::string& text = m_received[i - 1];
                    const bool wasEmpty = text.empty();
                    text.append(buf, static_cast<std::size_t>(n));
                    if (wasEmpty) first = text;
                }
                if (!first.empty() && m_onRequest) m_onRequest(first);
            }
        }
    }

    std::function<void(const std::string&)> m_onRequest;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::vector<int> m_clients;  // server thread only until it is joined
    mutable std::mutex m_lock;   // guards m_received
    std::vector<std::string> m_received;
    std::thread m_thread;
};

}  // namespace norvela::testing
