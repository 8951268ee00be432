// Linux side of the connect-time probe: a non-blocking connect waited for with poll.
#include "platform/tcp_probe.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norvela::platform {

// Measures how many milliseconds a TCP connection to an IPv4 address takes to open, then closes it
// without sending anything. A port out of range, text that is not a dotted address, a refusal and
// a time-out all give nullopt. The clock starts once the socket exists, so its creation is not
// counted.
std::optional<int> tcpConnectTime(const std::string& ip, int port, int timeoutMs) {
    if (port <= 0 || port > 65535) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return std::nullopt;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    std::optional<int> result;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        result = elapsed();
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int left = timeoutMs;
        for (;;) {
            const int r = poll(&p, 1, left);
            if (r < 0 && errno == EINTR) {
                // After a signal only the rest is waited for: 300 ms into 1000 leaves 700. With
                // nothing left, the loop ends without a result.
                left = timeoutMs - elapsed();
                if (left > 0) continue;
            }
            if (r > 0) {
                int error = 0;
                socklen_t len = sizeof error;
                // A failed connect makes the socket writable too; SO_ERROR tells the two apart.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) result = elapsed();
            }
            break;
        }
    }
    close(fd);
    return result;
}

}  // namespace norvela::platform
