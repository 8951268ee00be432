/*
 * Exercises signing, hashing and version ordering through the public functions, using a fixed seed
 * so that each run produces the same key and signature.
 */
#include "common/update_signature.h"

#include <gtest/gtest.h>

namespace norvela {
namespace {

constexpr char kSeed[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(UpdateSignature, SignedTextVerifiesAndAnyChangeFails) {
    const std::string key = updatePublicKeyOf(kSeed);
    ASSERT_EQ(key.size(), 64u);
    const std::string sha = sha256HexOf("package");
    const std::string text = updateSignedText("1.2.0", 7, sha);
    const std::string signature = signUpdateText(text, kSeed);
    ASSERT_EQ(signature.size(), 128u);
    EXPECT_TRUE(verifyUpdateSignature(text, signature, key));
    // Version, size and hash are changed one at a time, so each field is shown to be covered by
    // the signature.
    EXPECT_FALSE(verifyUpdateSignature(updateSignedText("1.2.1", 7, sha), signature, key));
    EXPECT_FALSE(verifyUpdateSignature(updateSignedText("1.2.0", 8, sha), signature, key));
    EXPECT_FALSE(verifyUpdateSignature(updateSignedText("1.2.0", 7, sha256HexOf("packagf")), signature, key));
    std::string flipped = signature;
    // The replacement always differs from the old digit and is still valid hex, so the refusal
    // comes from the signature check and not from the decoder.
    flipped[0] = flipped[0] == '0' ? '1' : '0';
    EXPECT_FALSE(verifyUpdateSignature(text, flipped, key));
    // These two fail in decoding: one is a byte short, the other has the right length but starts
    // with non-digits.
    EXPECT_FALSE(verifyUpdateSignature(text, signature.substr(2), key));
    EXPECT_FALSE(verifyUpdateSignature(text, "zz" + signature.substr(2), key));
    EXPECT_FALSE(verifyUpdateSignature(text, signature, updatePublicKeyOf(std::string(64, 'a'))));
    EXPECT_FALSE(verifyUpdateSignature(text, signature, ""));
}

TEST(UpdateSignature, Sha256OfKnownText) {
    EXPECT_EQ(sha256HexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UpdateSignature, VersionsCompareAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> expected;
    };
    // "2" against "10" would come out the other way round if compared as text.
    for (const Case& c : {Case{"1.10.0", "1.9.2", 1}, Case{"1.0", "1.0.0", 0}, Case{"1.0.0", "1.0.1", -1},
                          Case{"2", "10", -1}, Case{"1..0", "1.0", std::nullopt}, Case{"1.0-beta", "1.0", std::nullopt},
                          Case{"", "1", std::nullopt}})
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace norvela
