// The project's STUN responder on two loopback addresses, read by the classifier over a
// plain socket: with no NAT in between every test passes, so the type is open.
#include "nattype/line_nat.h"
#include "nattype/stun_responder.h"

#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace norvela::nattype {
namespace {

// Exercises the responder over real loopback UDP. SocketPath adapts a plain socket to the
// DatagramPath interface that classify() sends and receives through, and startSomewhere() finds
// ports on which a responder can start. The last two tests need no responder: they check how a
// server setting is parsed and what a measurement without a server reports.
class SocketPath : public DatagramPath {
public:
    // Port 0 lets the system choose a free one; port() reports it for comparison with the mapped
    // address.
    SocketPath() { m_socket.bind({0x7f000001, 0}); }
    bool send(StunAddress to, const Bytes& payload) override {
        // A partial send counts as a failure.
        return m_socket.sendTo(payload.data(), payload.size(), {to.address, to.port}) == static_cast<int>(payload.size());
    }
    std::optional<Datagram> receive(int timeoutMs) override {
        m_socket.setReceiveTimeout(timeoutMs);
        std::array<std::uint8_t, 1500> b{};
        platform::UdpAddress from;
        const int n = m_socket.receiveFrom(b.data(), b.size(), &from);
        if (n < 0) return std::nullopt;
        return Datagram{{from.ipv4, from.port}, Bytes(b.begin(), b.begin() + n)};
    }
    std::uint16_t port() const { return m_socket.localPort(); }

    platform::UdpSocket m_socket;
};

// Two free ports on both loopback addresses.
bool startSomewhere(StunResponder& responder, std::uint16_t& port1) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Gives 20000 through 39999, so port1 + 1 is at most 40000 and fits in 16 bits. A failed
        // start leaves no socket open, so the next attempt begins afresh.
        port1 = static_cast<std::uint16_t>(20000 + random() % 20000);
        if (responder.start(0x7f000001, 0x7f000002, port1, static_cast<std::uint16_t>(port1 + 1))) return true;
    }
    return false;
}

TEST(StunResponder, AnswersEveryTestFromTheAddressAsked) {
    StunResponder responder;
    std::uint16_t port = 0;
    ASSERT_TRUE(startSomewhere(responder, port));
    SocketPath path;
    const NatReport r = classify(path, {0x7f000001, port}, {50, 500, 4000});
    EXPECT_EQ(r.type, NatType::Open) << r.why;
    EXPECT_EQ(r.mapping, Behaviour::EndpointIndependent);
    EXPECT_EQ(r.filtering, Behaviour::EndpointIndependent);
    // With no NAT in between, the server must see the socket's own address and port.
    EXPECT_EQ(r.mapped, (StunAddress{0x7f000001, path.port()}));
    EXPECT_GE(responder.answered(), 3u);
}

TEST(StunResponder, DropsWhatIsNotARequestAndRefusesUnknownAttributes) {
    StunResponder responder;
    std::uint16_t port = 0;
    ASSERT_TRUE(startSomewhere(responder, port));
    SocketPath path;
    const TransactionId id = newTransactionId();
    path.send({0x7f000001, port}, Bytes{0, 1, 2, 3});                                              // not STUN
    // Well formed, so it gets through parseStun and is dropped for its type alone.
    path.send({0x7f000001, port}, bindingSuccess(id, {1, 1}, std::nullopt, {1, 1}));               // not a request
    Bytes odd = bindingRequest(id);
    // Type 0x0007 is below 0x8000 and unknown to the reader, so it must be refused with 420. The 8
    // bytes added are entered in the header length next.
    odd.insert(odd.end(), {0, 0x07, 0, 4, 1, 2, 3, 4});
    odd[3] = 8;
    path.send({0x7f000001, port}, odd);
    // The first datagram back has to be the error, which shows that the two sent earlier drew no
    // answer; the short wait at the end checks that nothing follows it.
    const auto answer = path.receive(1000);
    ASSERT_TRUE(answer);
    const auto m = parseStun(answer->payload.data(), answer->payload.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, kBindingError);
    EXPECT_EQ(m->errorCode, 420);
    EXPECT_FALSE(path.receive(100));
}

TEST(StunResponder, ServerSettingIsAnAddressAndPort) {
    EXPECT_EQ(parseServer("127.0.0.1:3478"), (StunAddress{0x7f000001, 3478}));
    // Covers an empty setting, a missing port, ports 0 and 70000, a host name, the unspecified
    // address, trailing letters in the port and an address of three parts.
    for (const char* bad : {"", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "stun.example:3478", "0.0.0.0:3478",
                            "127.0.0.1:34x", "1.2.3:4"}) {
        EXPECT_FALSE(parseServer(bad)) << bad;
    }
}

TEST(StunResponder, NoServerGivesUnknownAtOnce) {
    const NatReport r = measureLine({0x7f000001, 1}, "u", "p", std::nullopt);
    EXPECT_EQ(r.type, NatType::Unknown);
    EXPECT_EQ(r.requests, 0);
}

}  // namespace
}  // namespace norvela::nattype
