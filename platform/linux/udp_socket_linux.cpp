// Loopback UDP sockets on POSIX.
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace norvela::platform {

// Wraps an IPv4 datagram socket and, separately, looks up which users own the sockets on a local
// UDP port. UdpAddress holds host byte order; toSockaddr converts on the way out and receiveFrom
// on the way in. The descriptor is atomic so that one thread can call shutdown while another is
// receiving. A failed creation throws nothing: valid turns false and the calls that need a socket
// report failure.
struct UdpSocket::Impl {
    std::atomic<int> fd{-1};
};

namespace {

sockaddr_in toSockaddr(const UdpAddress& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address.ipv4);
    sa.sin_port = htons(address.port);
    return sa;
}

}  // namespace

UdpSocket::UdpSocket() : m_impl(std::make_unique<Impl>()) {
    m_impl->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

UdpSocket::~UdpSocket() {
    // The exchange takes the descriptor out before closing it, so the stored value never names a
    // closed one.
    const int fd = m_impl->fd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

bool UdpSocket::valid() const { return m_impl->fd >= 0; }

// Without a socket this is -1 converted to unsigned, the largest value, and not 0.
std::uintptr_t UdpSocket::nativeHandle() const { return static_cast<std::uintptr_t>(m_impl->fd.load()); }

bool UdpSocket::bindLoopback(std::uint16_t port) {
    if (!valid()) return false;
    const sockaddr_in sa = toSockaddr(UdpAddress::loopback(port));
    return ::bind(m_impl->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool UdpSocket::bind(const UdpAddress& address) {
    if (!valid()) return false;
    const sockaddr_in sa = toSockaddr(address);
    return ::bind(m_impl->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// Needed after binding to port 0, where the kernel picks a free port. 0 means no socket or a
// failed query.
std::uint16_t UdpSocket::localPort() const {
    if (!valid()) return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(m_impl->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

bool UdpSocket::setReceiveTimeout(int milliseconds) {
    if (!valid()) return false;
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 µs. A value of 0 switches the time-out off, so receiving then
    // blocks without limit.
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return ::setsockopt(m_impl->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

int UdpSocket::sendTo(const void* data, std::size_t size, const UdpAddress& to) {
    if (!valid()) return -1;
    const sockaddr_in sa = toSockaddr(to);
    const ssize_t n = ::sendto(m_impl->fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return n < 0 ? -1 : static_cast<int>(n);
}

// The result can exceed capacity: a 2000-byte datagram in a 1500-byte buffer returns 2000 with
// only 1500 bytes written, so compare before reading the buffer. A time-out also gives -1, and
// from is then left untouched.
int UdpSocket::receiveFrom(void* buffer, std::size_t capacity, UdpAddress* from) {
    if (!valid()) return -1;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n;
    do {
        // MSG_TRUNC makes the call return the datagram's real length, so callers can tell
        // an oversized datagram from one that just fits.
        n = ::recvfrom(m_impl->fd, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    if (from) {
        from->ipv4 = ntohl(sa.sin_addr.s_addr);
        from->port = ntohs(sa.sin_port);
    }
    return static_cast<int>(n);
}

// Wakes a blocked receiver without closing the descriptor. Closing is left to the destructor,
// because a freed number could be handed to another file while a thread still uses it.
void UdpSocket::shutdown() {
    const int fd = m_impl->fd.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

namespace {

// Sockets in the kernel's table (/proc/net/udp or udp6) bound to a loopback or wildcard
// address at port: their owners and inodes.
void socketsAt(const char* table, std::uint16_t port, bool v6, std::vector<std::pair<unsigned, std::uint64_t>>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    char wanted[8];
    // The table shows ports as four upper-case hex digits: 5000 becomes ":1388".
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned uid = 0;
        std::string timeout;
        std::uint64_t inode = 0;
        // The fields are read by position, and the queue and timer pairs are each one word joined
        // by a colon. A line that does not parse is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos || local.compare(colon, std::string::npos, wanted) != 0) continue;
        const std::string address = local.substr(0, colon);
        // The address is the kernel's words in host order: 127.0.0.1 reads 0100007F here.
        const bool ours = v6 ? (address == "00000000000000000000000000000000" ||
                                address == "0000000000000000FFFF00000100007F")
                             : (address == "0100007F" || address == "00000000");
        if (ours) out.emplace_back(uid, inode);
    }
}

}  // namespace

// Both tables are searched, since an IPv6 socket may serve the same port. True needs at least one
// match and all matches owned by this user or root, so a single socket of another user is enough
// for false. Tables that cannot be read look like no match.
bool loopbackSenderTrusted(std::uint16_t port, std::uint64_t* socketId) {
    std::vector<std::pair<unsigned, std::uint64_t>> sockets;
    socketsAt("/proc/net/udp", port, false, sockets);
    socketsAt("/proc/net/udp6", port, true, sockets);
    if (sockets.empty()) return false;
    const unsigned me = static_cast<unsigned>(::getuid());
    for (const auto& [uid, inode] : sockets) {
        if (uid != me && uid != 0) return false;
    }
    // With two or more sockets no single inode identifies the sender, so 0 is stored. On false the
    // value is not written.
    if (socketId) *socketId = sockets.size() == 1 ? sockets.front().second : 0;
    return true;
}

}  // namespace norvela::platform
