// A client's SOCKS5 UDP association over the platform's sockets.
#include "proxyengine/relay/socks5_association.h"

#include <array>
#include <chrono>
#include <charconv>

namespace norvela::proxyengine::socks5 {

namespace {

using Clock = std::chrono::steady_clock;

// Runs the client side of a UDP association: a TCP handshake that ends with the line naming its
// relay endpoint, then datagrams wrapped and unwrapped over a UDP socket. open() must succeed
// before send() or receive() do anything, since both check the flag it sets. The relay endpoint
// learned in the handshake is where send() aims and the one sender receive() accepts. Waits are
// measured against a deadline fixed at the start of the call, so several steps share one time
// limit.
int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::optional<Endpoint> parseIpv4(std::string_view text, std::uint16_t port) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        const auto digits = static_cast<std::size_t>(end - text.data());
        // Parsing into an unsigned refuses a minus sign, and the digit limit refuses padded octets
        // such as "0010" whose value would still fit.
        if (error != std::errc() || digits == 0 || digits > 3 || value > 255) return std::nullopt;
        address = address << 8 | value;
        text.remove_prefix(digits);
    }
    if (!text.empty()) return std::nullopt;
    return Endpoint{address, port};
}

UdpAssociation::Status UdpAssociation::open(Endpoint line, std::string_view user, std::string_view password,
                                            int timeoutMs) {
    // Cleared first, so that after a failed attempt send() and receive() refuse to work with an
    // earlier relay endpoint.
    m_open = false;
    const Status status = handshake(line, user, password, timeoutMs);
    // The handshake returns from many places without cleaning up; the control connection is closed
    // here for all of them.
    if (status != Status::Open) m_control.close();
    m_open = status == Status::Open;
    return status;
}

UdpAssociation::Status UdpAssociation::handshake(Endpoint line, std::string_view user, std::string_view password,
                                                 int timeoutMs) {
    // Taken before connecting, so the time the connection uses is taken off the later steps: with
    // 1000 ms and a 300 ms connect, about 700 ms remain.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!m_control.connect(line.address, line.port, timeoutMs)) return Status::Unreachable;
    const auto sendAll = [&](const Bytes& bytes) {
        m_sent += bytes.size();
        return m_control.sendAll(bytes.data(), bytes.size(), msLeft(deadline));
    };
    const auto receive = [&](std::uint8_t* buffer, std::size_t size) {
        if (!m_control.receiveExact(buffer, size, msLeft(deadline))) return false;
        m_received += size;
        return true;
    };

    const bool withAccount = !user.empty();
    if (!sendAll(greeting(withAccount))) return Status::Unreachable;
    std::array<std::uint8_t, 2> choice{};
    if (!receive(choice.data(), choice.size())) return Status::Unreachable;
    const auto method = parseMethodChoice(choice.data(), choice.size());
    if (!method) return Status::Damaged;
    // The account is sent only if it was offered. A line that picks username/password without that
    // offer, or answers 0xff, falls to the refusal below.
    if (*method == kUserPass && withAccount) {
        const Bytes auth = userPassRequest(user, password);
        // Empty means the name or password is too long to encode; the line has not judged the
        // account in that case.
        if (auth.empty()) return Status::AuthRefused;
        if (!sendAll(auth)) return Status::Unreachable;
        std::array<std::uint8_t, 2> verdict{};
        if (!receive(verdict.data(), verdict.size())) return Status::Unreachable;
        if (!parseUserPassReply(verdict.data(), verdict.size())) return Status::AuthRefused;
    } else if (*method != kNoAuth) {
        return Status::AuthRefused;
    }

    // The UDP socket goes on the address the control connection uses, so the line sees
    // datagrams from the host it talks to; the port is unknown until bound, so the request
    // names 0.0.0.0:0 (RFC 1928: the client does not yet know it).
    const std::uint32_t local = m_control.localAddress();
    if (!m_udp.valid() || !m_udp.bind({local, 0})) return Status::Unreachable;
    if (!sendAll(request(kUdpAssociate, {}))) return Status::Unreachable;
    // Room for the longest reply, one with a 255-byte domain: 262 bytes, so the length computed
    // from the head always fits.
    std::array<std::uint8_t, 4 + 1 + 255 + 2> reply{};
    if (!receive(reply.data(), 5)) return Status::Unreachable;
    const auto length = replyLength(reply.data(), 5);
    if (!length) return Status::Damaged;
    // The shortest reply, with an empty domain, is 7 bytes, so the subtraction cannot wrap; an
    // IPv4 reply leaves 5 bytes to read.
    if (!receive(reply.data() + 5, *length - 5)) return Status::Unreachable;
    const auto parsed = parseReply(reply.data(), *length);
    if (!parsed) return Status::Damaged;
    if (parsed->code != 0) {
        m_replyCode = parsed->code;
        return Status::UdpRefused;
    }
    // Datagrams are sent to an IPv4 address and port, so a success that names another address type
    // or port 0 gives nothing to send to.
    if (!parsed->boundIsIpv4 || parsed->bound.port == 0) return Status::Damaged;
    m_relay = parsed->bound;
    if (m_relay.address == 0) m_relay.address = line.address;
    return Status::Open;
}

bool UdpAssociation::send(Endpoint destination, const std::uint8_t* payload, std::size_t size) {
    if (!m_open) return false;
    const Bytes datagram = udpDatagram(destination, payload, size);
    const int n = m_udp.sendTo(datagram.data(), datagram.size(), {m_relay.address, m_relay.port});
    // Only a datagram sent whole counts, header included: 100 bytes of payload add 110 to m_sent.
    if (n != static_cast<int>(datagram.size())) return false;
    m_sent += datagram.size();
    return true;
}

std::optional<UdpAssociation::Datagram> UdpAssociation::receive(int timeoutMs) {
    if (!m_open) return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
        // Worked out anew on each pass, so a stream of dropped datagrams cannot stretch the wait
        // beyond timeoutMs.
        const int left = msLeft(deadline);
        if (left <= 0) return std::nullopt;
        m_udp.setReceiveTimeout(left);
        platform::UdpAddress from;
        const int n = m_udp.receiveFrom(buffer.data(), buffer.size(), &from);
        if (n < 0) {
            if (msLeft(deadline) > 0) continue;  // an error such as ICMP unreachable: keep waiting
            return std::nullopt;
        }
        // Only the line's relay endpoint speaks on this association.
        if (from.ipv4 != m_relay.address || from.port != m_relay.port) continue;
        // Counted before the checks below, so a datagram from the relay endpoint that is then
        // dropped still shows in bytesReceived().
        m_received += static_cast<std::uint64_t>(n);
        if (static_cast<std::size_t>(n) > buffer.size()) continue;  // truncated: not ours to read
        const auto packet = parseUdpDatagram(buffer.data(), static_cast<std::size_t>(n));
        if (!packet) continue;
        // The payload starts after the header and ends at n, not at the end of the buffer: 110
        // bytes with an IPv4 header give 100.
        return Datagram{packet->source,
                        Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(packet->payloadOffset), buffer.begin() + n)};
    }
}

bool UdpAssociation::closed() { return !m_open || m_control.peerGone(); }

}  // namespace norvela::proxyengine::socks5
