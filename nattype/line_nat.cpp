// A line's NAT type through its SOCKS5 UDP association.
#include "nattype/line_nat.h"

#include "proxyengine/relay/socks5_association.h"
#include "platform/udp_socket.h"

#include <array>
#include <chrono>
#include <charconv>

namespace norvela::nattype {

namespace {

namespace socks5 = proxyengine::socks5;

// Lets the classifier talk through a SOCKS5 association without knowing of it. It only borrows the
// association, which must outlive this object.
class AssociationPath : public DatagramPath {
public:
    explicit AssociationPath(socks5::UdpAssociation& association) : m_association(association) {}
    bool send(StunAddress to, const Bytes& payload) override {
        return m_association.send({to.address, to.port}, payload.data(), payload.size());
    }
    std::optional<Datagram> receive(int timeoutMs) override {
        auto d = m_association.receive(timeoutMs);
        if (!d) return std::nullopt;
        return Datagram{{d->source.address, d->source.port}, std::move(d->payload)};
    }

private:
    socks5::UdpAssociation& m_association;
};

// A plain socket, taking datagrams only from the addresses it sent to.
class DirectPath : public DatagramPath {
public:
    bool send(StunAddress to, const Bytes& payload) override {
        // Bound at the first send, to a port the system picks. After a failed bind the flag stays
        // false, so the next send tries again.
        if (!m_bound) m_bound = m_socket.bind({0, 0});
        // Only the latest destination is kept: once something is sent elsewhere, answers from the
        // earlier address are skipped.
        m_peer = to;
        return m_bound && m_socket.sendTo(payload.data(), payload.size(), {to.address, to.port}) ==
                              static_cast<int>(payload.size());
    }
    std::optional<Datagram> receive(int timeoutMs) override {
        // The end is fixed once, so strays that are skipped below cannot stretch the wait beyond
        // timeoutMs.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::array<std::uint8_t, 1500> buffer{};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !m_bound) return std::nullopt;
            m_socket.setReceiveTimeout(static_cast<int>(left));
            platform::UdpAddress from;
            const int n = m_socket.receiveFrom(buffer.data(), buffer.size(), &from);
            // A timeout or error goes round again, and the check of the time left ends the loop. A
            // length above the buffer's must be skipped, as the copy below would read past its
            // end.
            if (n < 0 || static_cast<std::size_t>(n) > buffer.size()) continue;
            if (from.ipv4 != m_peer.address || from.port != m_peer.port) continue;
            return Datagram{{from.ipv4, from.port}, Bytes(buffer.begin(), buffer.begin() + n)};
        }
    }

private:
    platform::UdpSocket m_socket;
    bool m_bound = false;
    StunAddress m_peer;
};

}  // namespace

std::optional<StunAddress> parseServer(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    unsigned port = 0;
    const std::string_view portText = text.substr(colon + 1);
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The whole text after the last colon must be a number from 1 to 65535. "1080x" parses as 1080
    // but stops before the end, so it is refused.
    if (error != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) return std::nullopt;
    const auto address = socks5::parseIpv4(text.substr(0, colon), static_cast<std::uint16_t>(port));
    if (!address || address->address == 0) return std::nullopt;
    return StunAddress{address->address, address->port};
}

NatReport measureLine(StunAddress line, std::string_view user, std::string_view password,
                      std::optional<StunAddress> server, const LineNatOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    // Adds to the byte counts instead of setting them, so bytes of the direct control already in
    // the report are kept.
    const auto finish = [&](NatReport r, const socks5::UdpAssociation& a) {
        r.bytesSent += a.bytesSent();
        r.bytesReceived += a.bytesReceived();
        r.elapsedMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        return r;
    };
    socks5::UdpAssociation association;
    // Leaves before open(), so without a server the line is not contacted at all.
    if (!server) {
        NatReport r;
        r.why = "no STUN server set";
        return r;
    }
    using Status = socks5::UdpAssociation::Status;
    const Status status = association.open({line.address, line.port}, user, password, options.handshakeMs);
    if (status != Status::Open) {
        NatReport r;
        // A refused UDP ASSOCIATE is a finding about the line and sets a type. The other failures
        // say nothing about its NAT, so they only fill in why.
        if (status == Status::UdpRefused) {
            r.type = NatType::NoUdp;
            r.why = "the line refused UDP ASSOCIATE (reply " + std::to_string(association.replyCode()) + ")";
        } else {
            r.why = status == Status::AuthRefused ? "the line refused the account"
                    : status == Status::Damaged   ? "the line's answer is not SOCKS5"
                                                  : "the line did not answer";
        }
        return finish(r, association);
    }
    AssociationPath path(association);
    // The association's own bytes are added by finish(); the report's count STUN payloads
    // only, which the association already counts with their headers.
    NatReport r = classify(path, *server, options.timing);
    r.bytesSent = 0;
    r.bytesReceived = 0;
    // Silence after a cancel proves nothing about the line, so the direct control is skipped then.
    const bool cancelled = options.timing.cancel && options.timing.cancel->load();
    if (!r.serverAnswered && options.directControl && !cancelled) {
        DirectPath direct;
        NatReport control;
        // The same question without the line in between: if the server answers here, the line is
        // what loses the datagrams. If not, the type stays as classify() left it and only the
        // reason grows.
        if (serverAnswers(direct, *server, options.timing, control)) {
            r.type = NatType::NoUdp;
            r.why = "the server answers directly but nothing came back through the line";
        } else {
            r.why += "; the server does not answer directly either";
        }
        // The control ran outside the association, whose counters know nothing of it, so its bytes
        // are added by hand.
        r.bytesSent += control.bytesSent;
        r.bytesReceived += control.bytesReceived;
    }
    return finish(r, association);
}

}  // namespace norvela::nattype
