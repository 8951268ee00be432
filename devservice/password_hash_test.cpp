// Digests checked against published vectors and an independent PBKDF2 implementation.
#include "devservice/password_hash.h"
#include "devservice/sha256.h"

#include <gtest/gtest.h>

namespace norvela::devservice {
namespace {

// Checks the hashing helpers against fixed digests, so a change in padding, block numbering or hex
// output shows as a plain mismatch. The HMAC result is raw bytes and goes through a local hex
// writer, which keeps the expected text independent of the tested file's own converter. The random
// texts have no expected value, so only their length, alphabet and difference are checked.
std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

TEST(PasswordHash, HmacMd5MatchesRfc2104Vector) {
    EXPECT_EQ(hex(hmacMd5(std::string(16, '\x0b'), "Hi There")), "9294727a3638bb1c13f48ef8158bfc9d");
}

TEST(PasswordHash, Pbkdf2MatchesReference) {
    // Reference values from Python's hashlib.pbkdf2_hmac("md5", ...).
    EXPECT_EQ(pbkdf2Md5Hex("password", "salt", 1), "f393df11e3954012f4c4174067561188");
    // One iteration skips the XOR loop; 4000, the value of kPasswordIterations, runs it 3999
    // times.
    EXPECT_EQ(pbkdf2Md5Hex("password", "salt", 4000), "f234105e3ae40678a31392c03b1d4f74");
}

TEST(PasswordHash, RandomHexIsFreshAndWellFormed) {
    const std::string a = randomHex(16), b = randomHex(16);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PasswordHash, ConstantTimeEquals) {
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "ab"));
}

TEST(Sha256, KnownVectorsAcrossBlockBoundaries) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // SHA-256 adds one marker byte and an 8-byte length, so 55 bytes fill one 64-byte block
    // exactly (55 + 1 + 8).
    EXPECT_EQ(sha256Hex(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
    EXPECT_EQ(sha256Hex(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
    // 119 is 64 + 55, the same exact fit at the end of the second block.
    EXPECT_EQ(sha256Hex(std::string(119, 'a')), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb");
}

}  // namespace
}  // namespace norvela::devservice
