/*
 * Feeds fixed inputs through the signing functions and compares the signature text, the header
 * lines and the libcurl form of single lines with exact expected strings. Those cases pass in
 * their own salt and timestamp, so neither ClientState nor the clock can change the outcome. The
 * last case goes through ClientState instead: several threads rebuild the header fields at once,
 * and each returned list must carry the signature that its own lines produce.
 */
#include "service/request_signing.h"

#include "app/client_state.h"
#include "common/build_config.h"
#include "common/md5.h"

#include <gtest/gtest.h>

#include <thread>

namespace norvela {
namespace {

constexpr std::string_view kSalt = "c4Ee91Hh0Kq2Zs7Xa5Wd3Nf8Pj6Rt1Ym";

// signedIn stays false and the three session strings stay empty, so seven of the ten signed pairs
// reach the signature text.
HeaderInputs signedOutInputs() {
    HeaderInputs in;
    in.authName = "pmrwdx";
    in.oem = "tovasker";
    in.unionId = "0123456789abcdef0123456789abcdef";
    in.timestamp = 1765000000;
    return in;
}

TEST(RequestSigning, SignedOutTextMatchesTheDocumentedExampleByteForByte) {
    const HeaderSet set = buildHeaderSet(signedOutInputs(), kSalt);
    // Pairs stand in name order, not sending order: tl-language comes second here although its
    // line is sent tenth. The salt follows "28" with no "&".
    const std::string expected =
        "tl-auth-name=pmrwdx&tl-language=cn&tl-oem=tovasker&tl-platform=pc&tl-timestamp=1765000000"
        "&tl-union-id=0123456789abcdef0123456789abcdef&tl-version=28"
        "c4Ee91Hh0Kq2Zs7Xa5Wd3Nf8Pj6Rt1Ym";
    EXPECT_EQ(signatureText(set.signingPairs, kSalt), expected);
    EXPECT_EQ(set.lines.back(), "tl-sign:" + md5Hex(expected));
}

TEST(RequestSigning, SignedOutSendsEmptySessionLinesInOrder) {
    const HeaderSet set = buildHeaderSet(signedOutInputs(), kSalt);
    ASSERT_EQ(set.lines.size(), kHeaderCount);
    const std::vector<std::string> expectedHead = {
        "tl-auth-name:pmrwdx", "tl-platform:pc", "tl-version:28", "tl-union-id:0123456789abcdef0123456789abcdef",
        "tl-oem:tovasker", "tl-session-id:", "tl-uid:", "tl-username:", "tl-timestamp:1765000000", "tl-language:cn"};
    // The last line is cut off here because it holds the digest, whose length is checked on its
    // own below.
    EXPECT_EQ(std::vector<std::string>(set.lines.begin(), set.lines.end() - 1), expectedHead);
    EXPECT_EQ(set.lines.back().size(), std::string("tl-sign:").size() + 32);
}

TEST(RequestSigning, SignedInPutsSessionValuesBetweenPlatformAndVersion) {
    HeaderInputs in = signedOutInputs();
    in.signedIn = true;
    in.sessionId = "S1";
    in.userId = "77";
    in.userName = "player";
    in.timestamp = -5;  // low 32 bits of a far-future time read as signed
    const HeaderSet set = buildHeaderSet(in, kSalt);
    // Byte order puts tl-uid before tl-union-id ("i" before "n"), and tl-username after both.
    EXPECT_EQ(signatureText(set.signingPairs, kSalt),
              "tl-auth-name=pmrwdx&tl-language=cn&tl-oem=tovasker&tl-platform=pc&tl-session-id=S1"
              "&tl-timestamp=-5&tl-uid=77&tl-union-id=0123456789abcdef0123456789abcdef&tl-username=player"
              "&tl-version=28" + std::string(kSalt));
    EXPECT_EQ(set.lines[5], "tl-session-id:S1");
    EXPECT_EQ(set.lines[7], "tl-username:player");
    // Session values are not sent while signed out, even when ClientState still holds them.
    in.signedIn = false;
    EXPECT_EQ(buildHeaderSet(in, kSalt).lines[5], "tl-session-id:");
}

TEST(RequestSigning, SameInputsGiveTheSameSignatureAndSaltMatters) {
    const auto a = buildHeaderSet(signedOutInputs(), kSalt);
    const auto b = buildHeaderSet(signedOutInputs(), kSalt);
    EXPECT_EQ(a.lines, b.lines);
    // Only the last lines are compared, because the salt enters nothing but the digest.
    EXPECT_NE(buildHeaderSet(signedOutInputs(), "another-salt-of-thirty-two-chars").lines.back(), a.lines.back());
}

TEST(RequestSigning, EmptyValueLinesBecomeSemicolonFormForCurl) {
    // The first colon is at index 6 of 7 characters, so it is the last one and gets replaced.
    EXPECT_EQ(curlHeaderLine("tl-uid:"), "tl-uid;");
    EXPECT_EQ(curlHeaderLine("tl-uid:7"), "tl-uid:7");
    EXPECT_EQ(curlHeaderLine(""), "");
    // Only an empty value needs the other form; a value that ends in ":" goes as it is.
    EXPECT_EQ(curlHeaderLine("tl-username:bob:"), "tl-username:bob:");
    // The first colon is at index 11 of 13 characters, so the value is ":" and not empty.
    EXPECT_EQ(curlHeaderLine("tl-username::"), "tl-username::");
}

TEST(RequestSigning, HeaderFieldsRebuiltConcurrentlyNeverMixLines) {
    auto& state = ClientState::instance();
    state.authName = "pmrwdx";
    state.oem = "tovasker";
    state.unionId = "u";
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const auto lines = rebuildHeaderFields();
                SigningPairs pairs;
                // Stops one short of the end, since the signature does not sign itself.
                for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
                    const auto colon = lines[k].find(':');
                    pairs.emplace(lines[k].substr(0, colon), lines[k].substr(colon + 1));
                }
                // The digest uses the timestamp found in the same list, so the clock moving on
                // between rebuilds is no failure.
                if (lines.back() != "tl-sign:" + computeSignature(pairs, build::kSigningSalt)) ++bad;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, 0);
    std::lock_guard guard(state.headerLock);
    EXPECT_EQ(state.headerValues.size(), kHeaderCount);
    // Pairs with empty values stay in the map; only the signature text leaves them out.
    EXPECT_EQ(state.headerSigningMap.size(), kHeaderCount - 1);
}

}  // namespace
}  // namespace norvela
