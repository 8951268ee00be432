// STUN bytes as RFC 5389 lays them out, and a reader that refuses every damaged message.
#include "nattype/stun_message.h"

#include <gtest/gtest.h>

namespace norvela::nattype {
namespace {

// Compares the builders' output with literal bytes, feeds it back through parseStun, and then
// checks that damaged copies are refused. The fixed id makes whole messages predictable. Tests
// that append attributes by hand after a builder has returned must also correct byte 3, the low
// byte of the header length, because finish() has already run.
const TransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(StunMessage, RequestsAreTheRfcBytes) {
    const Bytes plain = bindingRequest(kId);
    EXPECT_EQ(plain, (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    const Bytes both = bindingRequest(kId, true, true);
    // 20 header bytes, 4 of attribute header and 4 of flags. The assertion stops the test before
    // the indexing below if the size is wrong.
    ASSERT_EQ(both.size(), 28u);
    EXPECT_EQ(both[3], 8);  // length
    EXPECT_EQ((Bytes(both.begin() + 20, both.end())), (Bytes{0, 3, 0, 4, 0, 0, 0, 6}));
    const Bytes portOnly = bindingRequest(kId, false, true);
    // Byte 27 is the low byte of the flags word: 20 for the header, 4 for the attribute header,
    // then the fourth value byte.
    EXPECT_EQ(portOnly[27], 2);
    const auto read = parseStun(both.data(), both.size());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->type, kBindingRequest);
    EXPECT_EQ(read->id, kId);
    EXPECT_TRUE(read->changeIp);
    EXPECT_TRUE(read->changePort);
}

TEST(StunMessage, ResponseRoundTripsItsAddresses) {
    const StunAddress source{0x7f000001, 40000}, other{0x7f000002, 3479}, origin{0x7f000001, 3478};
    const Bytes bytes = bindingSuccess(kId, source, other, origin);
    // XOR-MAPPED-ADDRESS first: port and address xored with the magic cookie.
    EXPECT_EQ((Bytes(bytes.begin() + 20, bytes.begin() + 32)),
              (Bytes{0, 0x20, 0, 8, 0, 1, (40000 >> 8) ^ 0x21, (40000 & 0xff) ^ 0x12, 0x7f ^ 0x21, 0 ^ 0x12, 0 ^ 0xA4, 1 ^ 0x42}));
    const auto m = parseStun(bytes.data(), bytes.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, kBindingSuccess);
    EXPECT_EQ(m->xorMapped, source);
    EXPECT_EQ(m->mapped, source);
    EXPECT_EQ(m->otherAddress, other);
    EXPECT_EQ(m->responseOrigin, origin);
    EXPECT_EQ(m->reflexive(), source);

    // The 21-byte error value is padded to 24 and another attribute follows it, so this parses
    // only if builder and reader agree on the padding.
    const Bytes error = bindingError(kId, 420, {0x0007});
    const auto e = parseStun(error.data(), error.size());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, kBindingError);
    EXPECT_EQ(e->errorCode, 420);
}

TEST(StunMessage, UnknownAttributesAreToldApartBySign) {
    Bytes m = bindingRequest(kId);
    // A comprehension-required 0x0007 and an optional 0x8055, each with a padded 1-byte value.
    for (const std::uint16_t type : {0x0007, 0x8055}) {
        m.insert(m.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1, 'x', 0, 0, 0});
    }
    // Two attributes of 8 bytes each: 4 of header, 1 of value and 3 of padding.
    m[3] = 16;
    const auto read = parseStun(m.data(), m.size());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->unknownRequired, (std::vector<std::uint16_t>{0x0007}));
}

TEST(StunMessage, DamagedMessagesAreRefused) {
    // Four address attributes of 12 bytes make 48 after the header. The first starts at byte 20,
    // so its length is in bytes 22 and 23 and its family in byte 25, which the edits below rely
    // on.
    const Bytes good = bindingSuccess(kId, {0x7f000001, 1}, StunAddress{0x7f000002, 2}, {0x7f000001, 3});
    ASSERT_TRUE(parseStun(good.data(), good.size()));
    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"short header", Bytes(good.begin(), good.begin() + 19)});
    auto edit = [&](const char* what, auto change) {
        Bytes b = good;
        change(b);
        cases.push_back({what, b});
    };
    edit("top bits set", [](Bytes& b) { b[0] |= 0x80; });
    edit("no magic cookie", [](Bytes& b) { b[4] = 0; });
    edit("length past the end", [](Bytes& b) { b[3] += 4; });
    // Dropping a byte along with the length keeps the two equal at 47, so only the multiple-of-4
    // rule can refuse it.
    edit("length not a multiple of 4", [](Bytes& b) { b[3] -= 1; b.pop_back(); });
    // Size and header length again agree, but the last attribute claims 8 value bytes with only 4
    // left.
    edit("cut mid-attribute", [](Bytes& b) { b.resize(b.size() - 4); b[3] -= 4; });
    edit("attribute length past the end", [](Bytes& b) { b[23] = 200; });
    edit("address of the wrong size", [](Bytes& b) { b[23] = 4; });
    edit("unknown address family", [](Bytes& b) { b[25] = 9; });
    for (const auto& c : cases) EXPECT_FALSE(parseStun(c.bytes.data(), c.bytes.size())) << c.what;

    // An IPv6 mapped address is read as absent, not as damage.
    Bytes v6 = bindingRequest(kId);
    v6.insert(v6.end(), {0, 0x20, 0, 20, 0, 2, 0, 1});
    v6.insert(v6.end(), 16, 0);
    // 4 bytes of attribute header plus a 20-byte value: 4 for family and port, 16 for the address.
    v6[3] = 24;
    const auto m = parseStun(v6.data(), v6.size());
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->xorMapped);
}

TEST(StunMessage, TransactionIdsDiffer) {
    EXPECT_NE(newTransactionId(), newTransactionId());
}

}  // namespace
}  // namespace norvela::nattype
