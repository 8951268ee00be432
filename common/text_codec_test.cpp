/*
 * Runs the conversions over text with known bytes in each encoding, then over characters code page
 * 936 lacks, broken input and long input. Expected results are exact except for the noise, where
 * only some output is required.
 */
#include "common/text_codec.h"

#include <gtest/gtest.h>

namespace {

// "中文" in code page 936 and UTF-8.
const std::string kGbk = "\xd6\xd0\xce\xc4";
const std::string kUtf8 = "\xe4\xb8\xad\xe6\x96\x87";

TEST(TextCodec, RoundTripsChineseBetweenEveryForm) {
    EXPECT_EQ(norvela::ansiToUtf8(kGbk), kUtf8);
    EXPECT_EQ(norvela::cp936ToUtf8(kGbk), kUtf8);
    EXPECT_EQ(norvela::utf8ToAnsi(kUtf8), kGbk);
    EXPECT_EQ(norvela::ansiToWide(kGbk), u"中文");
    EXPECT_EQ(norvela::wideToAnsi(u"中文"), kGbk);
    EXPECT_EQ(norvela::utf8ToWide(kUtf8), u"中文");
    EXPECT_EQ(norvela::wideToUtf8(u"中文"), kUtf8);
    EXPECT_EQ(norvela::ansiToUtf8("plain ascii"), "plain ascii");
}

TEST(TextCodec, UnmappableCharactersBecomeQuestionMarks) {
    // The literal is split before "b" because the hex escape would otherwise take it in as another
    // digit.
    EXPECT_EQ(norvela::utf8ToAnsi("a\xf0\x9f\x98\x80" "b"), "a?b");  // an emoji
    EXPECT_EQ(norvela::wideToAnsi(u"x\u0100y"), "x?y");              // Latin A with macron is not in 936
}

TEST(TextCodec, InvalidBytesNeverStopTheConversion) {
    EXPECT_EQ(norvela::ansiToUtf8("ab\xff"), "ab?");
    EXPECT_EQ(norvela::ansiToUtf8("\xd6"), "?");  // a lead byte with nothing after it
    EXPECT_EQ(norvela::utf8ToAnsi("a\xc3"), "a?");
    // Each of the three bytes is rejected separately, hence three marks.
    EXPECT_EQ(norvela::utf8ToAnsi("\xed\xa0\x80"), "???");  // an encoded surrogate
    std::string noise;
    // 131 is odd, so the low byte runs through all 256 values, 16 times over.
    for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 131) & 0xff));
    EXPECT_FALSE(norvela::ansiToUtf8(noise).empty());
    EXPECT_FALSE(norvela::utf8ToAnsi(noise).empty());
    EXPECT_EQ(norvela::wideToAnsi(std::u16string(1, char16_t(0xD800))), "?");
}

TEST(TextCodec, LongTextConvertsWhole) {
    std::string big;
    // 20000 characters outgrow the iconv converter's 4096-byte buffer, so its output is gathered
    // over many rounds.
    for (int i = 0; i < 10000; ++i) big += kGbk;
    EXPECT_EQ(norvela::utf8ToAnsi(norvela::ansiToUtf8(big)), big);
}

}  // namespace
