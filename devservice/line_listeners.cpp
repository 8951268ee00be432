/*
 * Opens TCP sockets on loopback addresses and gives each its own thread, which accepts connections
 * and closes them straight away. The threads share one stop flag with the owning object, and the
 * destructor sets it, waits for the threads and only then closes the sockets. An address that
 * fails is reported and skipped, so the others still open.
 */
#include "devservice/line_listeners.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norvela::devservice {

std::vector<std::pair<std::string, int>> answeringLines() {
    return {{"127.0.1.1", 1080}, {"127.0.1.2", 1080}, {"127.0.1.3", 1080}, {"127.0.1.4", 1080},
            {"127.0.2.1", 1080}, {"127.0.2.2", 1080}, {"127.0.3.1", 1080}};
}

// The order matters: closing a descriptor before its thread has ended could let the thread poll a
// number the system has already reused.
LineListeners::~LineListeners() {
    m_stop = true;
    for (auto& t : m_threads) t.join();
    for (int fd : m_fds) close(fd);
}

int LineListeners::open(const std::vector<std::pair<std::string, int>>& addresses,
                        std::vector<std::string>* failures) {
    int opened = 0;
    for (const auto& [ip, port] : addresses) {
        auto fail = [&, ip = ip, port = port](const std::string& why) {
            if (failures) failures->push_back(ip + ":" + std::to_string(port) + ": " + why);
        };
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        // The range test covers the cast above, which would turn 65537 into port 1. The address is
        // read only after inet_pton has filled it, and its top byte must be 127.
        if (port <= 0 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
            (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
            fail("not a loopback address");
            continue;
        }
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            fail(std::strerror(errno));
            continue;
        }
        const int one = 1;
        // Allows a restart to bind again while connections closed by the previous run still
        // linger.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
            fail(std::strerror(errno));
            close(fd);
            continue;
        }
        m_fds.push_back(fd);
        ++opened;
        // A short poll keeps the thread responsive to the stop without closing the socket
        // under it.
        m_threads.emplace_back([this, fd] {
            while (!m_stop) {
                pollfd p{fd, POLLIN, 0};
                // Timeouts and errors both lead back to the check of the stop flag.
                if (poll(&p, 1, 200) <= 0) continue;
                const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) close(client);
            }
        });
    }
    return opened;
}

}  // namespace norvela::devservice
