// Windows side of the connect-time probe: a non-blocking connect waited for with select.
#include "platform/tcp_probe.h"

#include "platform/win32_handles.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

namespace norvela::platform {

// Gives the milliseconds the TCP handshake took, or nullopt for a port outside 1 to 65535, an
// address that does not parse, a failed connect or a time-out.
std::optional<int> tcpConnectTime(const std::string& ip, int port, int timeoutMs) {
    if (port <= 0 || port > 65535) return std::nullopt;
    // Winsock is started per call; the counts pair up, so this never ends it for others.
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
    std::optional<int> result;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    SOCKET s = INVALID_SOCKET;
    // inet_pton returns 1 only for a dotted IPv4 address, so a host name leaves s invalid and
    // still reaches WSACleanup below.
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1) s = openPrivateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) {
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        const auto start = std::chrono::steady_clock::now();
        const auto elapsed = [&] {
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        };
        if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            result = elapsed();
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            // Winsock reports a refused connect in the except set, not as writable; without it
            // select would sit out the whole time-out.
            FD_SET(s, &failed);
            // timeval holds seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
            timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
            if (select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable)) result = elapsed();
        }
        closesocket(s);
    }
    WSACleanup();
    return result;
}

}  // namespace norvela::platform
