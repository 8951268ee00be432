// A client's SOCKS5 UDP association against a scripted line on loopback: the handshake
// with and without the account, each way a line refuses, and datagrams wrapped, unwrapped
// and taken only from the line's relay endpoint.
#include "proxyengine/relay/socks5_association.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace norvela::proxyengine::socks5 {
namespace {

// A thread plays the proxy's side of one SOCKS5 UDP association while the tests drive
// UdpAssociation against it over loopback. The script fixes the method, the account verdict, the
// reply code and the relay address. The thread answers the greeting, the account and the UDP
// request in that order, then echoes datagrams until its sockets are shut down. The tests compare
// the status returned by open with the script, and use the client address recorded at the echo to
// write to the client from a foreign socket.
struct Script {
    std::uint8_t method = kNoAuth;
    bool acceptAccount = true;
    std::uint8_t udpCode = 0;
    bool boundAny = false;  // names 0.0.0.0 as the relay address
};

// The port is left at 0, so the kernel picks a free one and getsockname reads it back. The caller
// owns the returned descriptor.
int boundSocket(int type, std::uint16_t* port) {
    const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000001);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// One client, then an echo of its datagrams (source named as the destination it sent to).
class ScriptedLine {
public:
    // Both sockets are bound and the listener is listening before the thread starts, so a client
    // can connect as soon as the constructor returns, even if accept has not been reached.
    explicit ScriptedLine(Script script) : m_script(script) {
        m_listener = boundSocket(SOCK_STREAM, &m_port);
        listen(m_listener, 1);
        m_relay = boundSocket(SOCK_DGRAM, &m_relayPort);
        m_thread = std::thread([this] { run(); });
    }
    ~ScriptedLine() {
        // The thread may be blocked in accept, recv or recvfrom; the shutdowns wake it, without
        // which the join would wait forever. The descriptors are closed only after the join, so
        // the thread cannot touch a number that was already given to another socket.
        shutdown(m_listener, SHUT_RDWR);
        shutdown(m_relay, SHUT_RDWR);
        if (m_client >= 0) shutdown(m_client, SHUT_RDWR);
        m_thread.join();
        for (int fd : {m_listener, m_relay, m_client})
            if (fd >= 0) close(fd);
    }
    std::uint16_t port() const { return m_port; }
    std::string account;           // "user:password" as the line read it
    sockaddr_in clientUdp{};       // where the client's datagrams came from

private:
    // TCP may deliver a message in pieces, so this loops until n bytes are in. False means that
    // the peer closed or the read failed; n of 0 succeeds without reading.
    bool readExact(std::uint8_t* p, std::size_t n) {
        while (n) {
            const ssize_t r = recv(m_client, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    void run() {
        m_client = accept(m_listener, nullptr, nullptr);
        if (m_client < 0) return;
        // The longest handshake message is an account with two 255-byte fields, 3 + 255 + 255 =
        // 513 bytes, which fits.
        std::array<std::uint8_t, 600> b{};
        if (!readExact(b.data(), 2) || !readExact(b.data() + 2, b[1])) return;
        const std::uint8_t choice[] = {5, m_script.method};
        send(m_client, choice, 2, 0);
        if (m_script.method == kUserPass) {
            // The byte after the user name, the password's length, is read along with it. For
            // "player" b[1] is 6, so 7 more bytes come in and the length of "secret" is at b[8].
            if (!readExact(b.data(), 2) || !readExact(b.data() + 2, b[1] + 1u)) return;
            const std::size_t userLength = b[1];
            const std::size_t passLength = b[2 + userLength];
            if (!readExact(b.data() + 3 + userLength, passLength)) return;
            account = std::string(b.begin() + 2, b.begin() + 2 + static_cast<long>(userLength)) + ":" +
                      std::string(b.begin() + 3 + static_cast<long>(userLength),
                                  b.begin() + 3 + static_cast<long>(userLength + passLength));
            const std::uint8_t verdict[] = {1, static_cast<std::uint8_t>(m_script.acceptAccount ? 0 : 1)};
            send(m_client, verdict, 2, 0);
            // Returning does not close the connection, so the client has to learn of the refusal
            // from the verdict byte.
            if (!m_script.acceptAccount) return;
        } else if (m_script.method != kNoAuth) {
            return;
        }
        if (!readExact(b.data(), 10) || b[1] != kUdpAssociate) return;
        const std::uint32_t address = m_script.boundAny ? 0 : 0x7f000001;
        const std::uint8_t reply[] = {5, m_script.udpCode, 0, 1, static_cast<std::uint8_t>(address >> 24), 0, 0,
                                      static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(m_relayPort >> 8),
                                      static_cast<std::uint8_t>(m_relayPort)};
        send(m_client, reply, sizeof reply, 0);
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(m_relay, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) return;
            // Stored before the echo leaves, so a test that has received its echo finds the
            // address filled in.
            clientUdp = from;
            // The SOCKS5 header goes back untouched, which is why the destination returns as the
            // source.
            sendto(m_relay, b.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    Script m_script;
    int m_listener = -1, m_relay = -1, m_client = -1;
    std::uint16_t m_port = 0, m_relayPort = 0;
    std::thread m_thread;
};

TEST(UdpAssociation, EachWayALineAnswers) {
    using Status = UdpAssociation::Status;
    struct Case {
        const char* what;
        Script script;
        const char* user;
        Status status;
    } cases[] = {
        {"no authentication", {kNoAuth}, "", Status::Open},
        {"account accepted", {kUserPass, true}, "player", Status::Open},
        {"account refused", {kUserPass, false}, "player", Status::AuthRefused},
        {"no acceptable method", {kNoAcceptable}, "player", Status::AuthRefused},
        {"account asked of a client without one", {kUserPass}, "", Status::AuthRefused},
        {"UDP refused", {kNoAuth, true, 7}, "", Status::UdpRefused},
        {"relay named as 0.0.0.0", {kNoAuth, true, 0, true}, "", Status::Open},
    };
    // Each case has a fresh line and association. Script fields left out keep their defaults, so
    // in the case without a user the refusal comes from the missing account, not from the script's
    // verdict.
    for (const auto& c : cases) {
        ScriptedLine line(c.script);
        UdpAssociation a;
        EXPECT_EQ(a.open({0x7f000001, line.port()}, c.user, "secret", 2000), c.status) << c.what;
        if (c.status == Status::Open) {
            EXPECT_EQ(a.relay().address, 0x7f000001u) << c.what;
        }
        if (c.status == Status::UdpRefused) {
            EXPECT_EQ(a.replyCode(), 7) << c.what;
        }
        if (c.script.method == kUserPass && *c.user) {
            EXPECT_EQ(line.account, "player:secret") << c.what;
        }
    }
    UdpAssociation nobody;
    std::uint16_t closed = 0;
    // The socket never listened and is closed at once, which leaves a port number where a
    // connection finds nobody.
    close(boundSocket(SOCK_STREAM, &closed));
    EXPECT_EQ(nobody.open({0x7f000001, closed}, "", "", 1000), Status::Unreachable);
}

TEST(UdpAssociation, DatagramsAreWrappedAndOnlyTheRelayIsHeard) {
    ScriptedLine line({kNoAuth});
    UdpAssociation a;
    ASSERT_EQ(a.open({0x7f000001, line.port()}, "", "", 2000), UdpAssociation::Status::Open);
    const std::uint8_t hello[] = {'h', 'i'};
    ASSERT_TRUE(a.send({0x0ac80902, 3478}, hello, 2));
    const auto echo = a.receive(2000);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->source, (Endpoint{0x0ac80902, 3478}));
    EXPECT_EQ(echo->payload, (Bytes{'h', 'i'}));

    // A stranger writing to the association's port is not the line.
    const int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The forged datagram is as well formed as the echo was, so its sender is the only ground for
    // dropping it.
    const Bytes forged = udpDatagram({0x0ac80902, 3478}, hello, 2);
    sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&line.clientUdp),
           sizeof line.clientUdp);
    close(stranger);
    EXPECT_FALSE(a.receive(200));
    // Ignoring a stranger must not end the association.
    EXPECT_FALSE(a.closed());
    EXPECT_GT(a.bytesSent(), 0u);
    EXPECT_GT(a.bytesReceived(), 0u);
}

TEST(UdpAssociation, AddressesAreReadStrictly) {
    EXPECT_EQ(parseIpv4("10.200.7.2", 1080), (Endpoint{0x0ac80702, 1080}));
    for (const char* bad : {"", "10.200.7", "10.200.7.2.", "10.200.7.256", "10.200.7.x", " 10.200.7.2", "1.2.3.4:5", "0010.1.1.1"}) {
        EXPECT_FALSE(parseIpv4(bad, 1)) << bad;
    }
}

}  // namespace
}  // namespace norvela::proxyengine::socks5
