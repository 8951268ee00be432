/*
 * Compares the hex digest with known values, first for published test vectors and then for lengths
 * chosen around the 64-byte block size. Each call stands alone, as the digest functions keep no
 * state.
 */
#include "common/md5.h"

#include <gtest/gtest.h>

namespace {

// The input is read up to its first zero byte, so a vector cannot hold binary data.
struct Vector {
    const char* input;
    const char* hex;
};

class Md5Rfc1321 : public ::testing::TestWithParam<Vector> {};

TEST_P(Md5Rfc1321, MatchesTheTestSuite) {
    EXPECT_EQ(norvela::md5Hex(GetParam().input), GetParam().hex);
}

// The test suite of RFC 1321, appendix A.5.
INSTANTIATE_TEST_SUITE_P(
    Appendix, Md5Rfc1321,
    ::testing::Values(
        Vector{"", "d41d8cd98f00b204e9800998ecf8427e"}, Vector{"a", "0cc175b9c0f1b6a831c399e269772661"},
        Vector{"abc", "900150983cd24fb0d6963f7d28e17f72"},
        Vector{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        Vector{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        Vector{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
               "d174ab98d277d9f5a5611c2c9f419d9f"},
        Vector{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
               "57edf4a22be3c955ac49da2e2107b67a"}));

TEST(Md5, PaddingBoundariesAndBinaryBytes) {
    // 55, 56 and 64 bytes cross the one-block / two-block padding boundary.
    EXPECT_EQ(norvela::md5Hex(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    // One byte more than fits beside the marker and length, so padding takes a second block.
    EXPECT_EQ(norvela::md5Hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    // A full block with nothing left over is followed by a block of padding alone.
    EXPECT_EQ(norvela::md5Hex(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
    // The explicit length keeps the leading zero byte, which would otherwise end the string; only
    // the digest's text length is checked.
    EXPECT_EQ(norvela::md5Hex(std::string("\0\xff", 2)).size(), 32u);
}

}  // namespace
