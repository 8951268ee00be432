// SOCKS5 bytes as a line expects and sends them (RFC 1928, RFC 1929).
#include "proxyengine/relay/socks5.h"

#include <gtest/gtest.h>

#include <string>

namespace norvela::proxyengine::socks5 {
namespace {

// Compares the SOCKS5 message builders with literal bytes and feeds the parsers well-formed,
// damaged and truncated input. No socket is used; a message cut short is simulated by passing a
// smaller count over the same bytes. An IPv6 datagram is built and parsed back, so both directions
// are checked against each other.
TEST(Socks5, RequestsAreTheRfcBytes) {
    EXPECT_EQ(greeting(false), (Bytes{5, 1, 0}));
    EXPECT_EQ(greeting(true), (Bytes{5, 2, 0, 2}));
    EXPECT_EQ(userPassRequest("ab", "xyz"), (Bytes{1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
    // The length travels in one byte, so 255 is the longest name; 256 has to give an empty request
    // instead of wrapping to 0.
    EXPECT_TRUE(userPassRequest(std::string(256, 'a'), "p").empty());
    EXPECT_EQ(request(kConnect, {0x0ac80202, 7000}), (Bytes{5, 1, 0, 1, 10, 200, 2, 2, 0x1b, 0x58}));
    // The zero address and port leave open where the client will send its datagrams from.
    EXPECT_EQ(request(kUdpAssociate, {}), (Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    const std::uint8_t payload[] = {'h', 'i'};
    EXPECT_EQ(udpDatagram({0x7f000001, 53}, payload, 2), (Bytes{0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'h', 'i'}));
}

TEST(Socks5, AnswersAreReadStrictly) {
    // Method 0 is a valid answer, so a malformed one must give nullopt and not 0. The refusal 0xff
    // still parses; acting on it is left to the caller.
    struct Case {
        Bytes bytes;
        std::optional<std::uint8_t> method;
    } methods[] = {{{5, 0}, 0}, {{5, 2}, 2}, {{5, 0xff}, 0xff}, {{4, 0}, std::nullopt}, {{5}, std::nullopt}, {{5, 0, 0}, std::nullopt}};
    for (const auto& c : methods) EXPECT_EQ(parseMethodChoice(c.bytes.data(), c.bytes.size()), c.method);

    const Bytes accepted{1, 0}, refused{1, 1};
    EXPECT_TRUE(parseUserPassReply(accepted.data(), 2));
    EXPECT_FALSE(parseUserPassReply(refused.data(), 2));

    const Bytes ipv4{5, 0, 0, 1, 10, 200, 1, 2, 0x04, 0x38};
    // Five bytes are enough to know the full length: 4 of header, 4 of address and 2 of port make
    // 10.
    ASSERT_EQ(replyLength(ipv4.data(), 5), 10u);
    const auto r = parseReply(ipv4.data(), ipv4.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0);
    EXPECT_TRUE(r->boundIsIpv4);
    EXPECT_EQ(r->bound, (Endpoint{0x0ac80102, 1080}));

    const Bytes domain{5, 4, 0, 3, 3, 'a', 'b', 'c', 0, 80};  // host unreachable, bound as a name
    // For a name the fifth byte is its length: 5 + 3 + 2 = 10.
    ASSERT_EQ(replyLength(domain.data(), 5), 10u);
    EXPECT_EQ(parseReply(domain.data(), domain.size())->code, 4);
    const Bytes ipv6Head{5, 0, 0, 4, 0};
    EXPECT_EQ(replyLength(ipv6Head.data(), 5), 22u);
    const Bytes damaged{5, 0, 0, 9, 0};
    // Address type 9 is unknown, so no length can be derived from it.
    EXPECT_FALSE(replyLength(damaged.data(), 5));
    EXPECT_FALSE(parseReply(ipv4.data(), 9));  // cut short
}

TEST(Socks5, UdpDatagramsFromTheLine) {
    const Bytes good{0, 0, 0, 1, 10, 200, 2, 2, 0x1b, 0x59, 'o', 'k'};
    const auto p = parseUdpDatagram(good.data(), good.size());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->source, (Endpoint{0x0ac80202, 7001}));
    EXPECT_EQ(p->payloadOffset, 10u);
    // The third byte is the fragment number; anything but 0 is rejected, as fragments are not
    // reassembled.
    const Bytes fragment{0, 0, 1, 1, 10, 200, 2, 2, 0, 1, 'x'};
    const Bytes ipv6{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 'x'};
    EXPECT_FALSE(parseUdpDatagram(fragment.data(), fragment.size()));
    EXPECT_FALSE(parseUdpDatagram(ipv6.data(), ipv6.size()));
    EXPECT_FALSE(parseUdpDatagram(good.data(), 9));
    // A name is accepted as the bound address of a reply, but not as the source of a datagram.
    const Bytes domain{0, 0, 0, 3, 1, 'a', 0, 53, 'x'};
    EXPECT_FALSE(parseUdpDatagram(domain.data(), domain.size()));
}

TEST(Socks5, Ipv6DestinationsAsAddressType4) {
    Endpoint6 far;
    far.address = {0xfd, 0x00, 0x02, 0x00, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};  // fd00:200:2::2
    far.port = 7001;
    const Bytes connect = request6(kConnect, far);
    ASSERT_EQ(connect.size(), 22u);
    EXPECT_EQ(connect[3], 4);
    EXPECT_EQ(connect[4], 0xfd);
    // The port follows 4 bytes of header and 16 of address, so it starts at index 20; 7001 is
    // 0x1b59.
    EXPECT_EQ(connect[20], 0x1b);
    EXPECT_EQ(connect[21], 0x59);
    const std::uint8_t payload[] = {'o', 'k'};
    const Bytes datagram = udpDatagram6(far, payload, sizeof payload);
    const auto back = parseUdpDatagram(datagram.data(), datagram.size());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->sourceIsIpv6);
    EXPECT_EQ(back->source6, far);
    EXPECT_EQ(back->payloadOffset, 22u);
    // One byte short of the 22-byte header, the cut falls inside the port.
    EXPECT_FALSE(parseUdpDatagram(datagram.data(), 21));
}

// Codes 3 to 6 tell of trouble beyond the line. The others except 0, unassigned ones such as 0x09
// included, count against the line itself.
TEST(Socks5, RefusalsAreTheLinesOrTheDestinations) {
    const struct {
        std::uint8_t code;
        Refusal refusal;
    } cases[] = {
        {0x00, Refusal::None},        {0x01, Refusal::Line},        {0x02, Refusal::Line},
        {0x03, Refusal::Destination}, {0x04, Refusal::Destination}, {0x05, Refusal::Destination},
        {0x06, Refusal::Destination}, {0x07, Refusal::Line},        {0x08, Refusal::Line},
        {0x09, Refusal::Line},        {0xff, Refusal::Line},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyReply(c.code), c.refusal) << int(c.code);
}

}  // namespace
}  // namespace norvela::proxyengine::socks5
