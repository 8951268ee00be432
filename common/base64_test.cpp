/*
 * Checks the encoder and decoder against fixed pairs and against each other, then gives the
 * decoder text that ends early.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace {

// Both texts end at their first zero byte when they become a string_view or string, so binary data
// needs a test of its own.
struct Pair {
    const char* plain;
    const char* encoded;
};

class Base64Rfc4648 : public ::testing::TestWithParam<Pair> {};

TEST_P(Base64Rfc4648, EncodesAndDecodes) {
    EXPECT_EQ(norvela::base64Encode(GetParam().plain), GetParam().encoded);
    EXPECT_EQ(norvela::base64Decode(GetParam().encoded), GetParam().plain);
}

// RFC 4648, section 10.
INSTANTIATE_TEST_SUITE_P(Section10, Base64Rfc4648,
                         ::testing::Values(Pair{"", ""}, Pair{"f", "Zg=="}, Pair{"fo", "Zm8="}, Pair{"foo", "Zm9v"},
                                           Pair{"foob", "Zm9vYg=="}, Pair{"fooba", "Zm9vYmE="},
                                           Pair{"foobar", "Zm9vYmFy"}));

TEST(Base64, DecodingStopsAtPaddingOrForeignCharacter) {
    EXPECT_EQ(norvela::base64Decode("Zm9v=Zm9v"), "foo");
    EXPECT_EQ(norvela::base64Decode("Zm9v!Zm9v"), "foo");
    EXPECT_EQ(norvela::base64Decode("Zm9vY"), "foo");  // a lone sextet holds no byte
    EXPECT_EQ(norvela::base64Decode("\x80\x81"), "");
}

TEST(Base64, BinaryRoundTrip) {
    // 256 bytes are 85 groups of three and one byte over, so the "==" ending is covered too.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(norvela::base64Decode(norvela::base64Encode(all)), all);
}

}  // namespace
