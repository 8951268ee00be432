/*
 * Tests scrambling as a round trip, for its output length and for how it treats unusable input.
 * Most cases use the build's key and a fresh random part, so they compare properties, not exact
 * text; the variants with explicit parts make the result repeatable.
 */
#include "common/scramble.h"

#include "common/base64.h"

#include <gtest/gtest.h>

namespace {

// The text is encoded once, joined by 26 bytes of stamp and random part, and encoded again. For 9
// bytes, inner is 12 + 26 = 38 and the result 52.
size_t expectedLength(size_t n) {
    const size_t inner = 4 * ((n + 2) / 3) + 26;
    return 4 * ((inner + 2) / 3);
}

TEST(Scramble, RoundTripsAndHasTheDocumentedLength) {
    for (const std::string& plain : {std::string(""), std::string("a"), std::string("pass word"),
                                    std::string("\xc4\xe3\xba\xc3"), std::string(300, 'x')}) {
        const std::string s = norvela::scrambleText(plain);
        EXPECT_EQ(s.size(), expectedLength(plain.size())) << plain;
        EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(norvela::unscrambleText(s), plain);
    }
}

TEST(Scramble, TwoCallsDiffer) {
    // Text, key and stamp are the same in both calls, so the random part alone makes the
    // difference.
    EXPECT_NE(norvela::scrambleText("secret"), norvela::scrambleText("secret"));
}

TEST(Scramble, StartStampHasThirteenDigits) {
    EXPECT_EQ(norvela::startStamp().size(), 13u);
    EXPECT_EQ(norvela::startStamp().find_first_not_of("0123456789"), std::string::npos);
}

TEST(Scramble, KnownPartsGiveAFixedText) {
    const std::string a = norvela::scrambleWith("pw", "KKKKKKKKKKKKK", "1700000000000", "RRRRRRRRRRRRR");
    EXPECT_EQ(a, norvela::scrambleWith("pw", "KKKKKKKKKKKKK", "1700000000000", "RRRRRRRRRRRRR"));
    // Only the key is passed back in; stamp and random part are recovered from the last 26 decoded
    // bytes.
    EXPECT_EQ(norvela::unscrambleWith(a, "KKKKKKKKKKKKK"), "pw");
}

TEST(Scramble, DamagedOrShortInputGivesEmptyText) {
    EXPECT_EQ(norvela::unscrambleText(""), "");
    EXPECT_EQ(norvela::unscrambleText("abc"), "");
    // 25 bytes is one short of the two 13-byte parts.
    EXPECT_EQ(norvela::unscrambleText(norvela::base64Encode(std::string(25, 'z'))), "");
    EXPECT_EQ(norvela::unscrambleText("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"), "");
    // A wrong key decodes to something, but never crashes.
    const std::string s = norvela::scrambleText("hello");
    EXPECT_NE(norvela::unscrambleWith(s, "0000000000000"), "hello");
}

}  // namespace
