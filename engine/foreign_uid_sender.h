// Test help: datagrams sent to loopback ports from a socket of another local user (a
// numeric uid, no account needed), as a hostile program of another user would send them.
// Needs root to take the other uid; the caller skips otherwise.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace norvela::test {

// A child process that became `uid` and holds a socket bound to 127.0.0.1; send() has it
// send a datagram at once. Its socket stays open until finish(), so a receiver can look the
// sender up meanwhile; finish() tells whether anything ever answered it.
class ForeignUidSender {
public:
    explicit ForeignUidSender(unsigned uid) {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0) return;
        if (pipe(fromChild) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        m_child = fork();
        if (m_child == 0) {
            // Only async-signal-safe calls from here: the parent has threads.
            close(toChild[1]);
            close(fromChild[0]);
            char ok = 0;
            // The socket belongs to whoever made it: it is made only once the uid is taken.
            const bool becameOther = setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
            const int s = becameOther ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) ok = 1;
            if (write(fromChild[1], &ok, 1) != 1 || !ok) _exit(3);
            char answered = 0;
            for (;;) {
                pollfd fds[2] = {{toChild[0], POLLIN, 0}, {s, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0) continue;
                char buffer[2048];
                if (fds[1].revents & POLLIN) {
                    if (recv(s, buffer, sizeof buffer, 0) >= 0) answered = 1;
                }
                if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
                std::uint16_t header[2];  // port, length
                if (read(toChild[0], header, sizeof header) != sizeof header) break;
                if (header[1] > sizeof buffer || read(toChild[0], buffer, header[1]) != header[1]) break;
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(header[0]);
                sendto(s, buffer, header[1], 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                const char sent = 1;
                if (write(fromChild[1], &sent, 1) != 1) break;
            }
            _exit(answered);
        }
        close(toChild[0]);
        close(fromChild[1]);
        m_to = toChild[1];
        m_from = fromChild[0];
        char ok = 0;
        m_ready = m_child > 0 && read(m_from, &ok, 1) == 1 && ok == 1;
    }
    ~ForeignUidSender() { finish(); }
    ForeignUidSender(const ForeignUidSender&) = delete;
    ForeignUidSender& operator=(const ForeignUidSender&) = delete;

    bool ready() const { return m_ready; }

    // Returns once the datagram left.
    bool send(const std::string& text, std::uint16_t port) {
        if (!m_ready || text.size() > 2048) return false;
        const std::uint16_t header[2] = {port, static_cast<std::uint16_t>(text.size())};
        char sent = 0;
        return write(m_to, header, sizeof header) == sizeof header &&
               write(m_to, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && read(m_from, &sent, 1) == 1;
    }

    // Ends the child; true when something answered its socket.
    bool finish() {
        if (m_to >= 0) close(m_to);
        if (m_from >= 0) close(m_from);
        m_to = m_from = -1;
        if (m_child <= 0) return false;
        int status = 0;
        waitpid(m_child, &status, 0);
        m_child = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 1;
    }

private:
    pid_t m_child = -1;
    int m_to = -1;
    int m_from = -1;
    bool m_ready = false;
};

}  // namespace norvela::test
