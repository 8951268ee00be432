// The header check: signature digest text, refusals for missing lines, wrong digests, stale stamps.
#include "devservice/request_check.h"

#include "common/md5.h"

#include <gtest/gtest.h>

namespace norvela::devservice {
namespace {

// Exercises the signature and the header check from one valid signed-out request. A helper builds
// and signs that request for a fixed clock and salt, and each case edits a copy of it, signs it
// again where needed, and states whether it should pass. The digest tests write the signed text
// out by hand, so sorting, joining and skipping of empty values are compared with something other
// than the code under test.
constexpr char kSalt[] = "c4Ee91Hh0Kq2Zs7Xa5Wd3Nf8Pj6Rt1Ym";
constexpr std::int64_t kNow = 1700000000;

HeaderValues signedOutHeaders() {
    HeaderValues h = {{"tl-auth-name", "pmrwdx"}, {"tl-platform", "pc"},         {"tl-version", "28"},
                      {"tl-union-id", "0123456789abcdef0123456789abcdef"}, {"tl-oem", "tovasker"},
                      {"tl-timestamp", std::to_string(kNow)}, {"tl-language", "cn"}};
    // The signature comes last because it covers the other values. The session names are left out,
    // as they are optional.
    h["tl-sign"] = computeRequestSignature(h, kSalt);
    return h;
}

TEST(RequestSignature, SignedOutDigestIsTheDocumentedText) {
    // The digested text for a signed-out client, written out in full.
    const std::string text =
        "tl-auth-name=pmrwdx&tl-language=cn&tl-oem=tovasker&tl-platform=pc&tl-timestamp=1700000000"
        "&tl-union-id=0123456789abcdef0123456789abcdef&tl-version=28" + std::string(kSalt);
    EXPECT_EQ(computeRequestSignature(signedOutHeaders(), kSalt), md5Hex(text));
    // The fixed digest pins md5Hex too; the line above would still pass if MD5 changed on both
    // sides.
    EXPECT_EQ(md5Hex(text), "90fde5fd5e474ea646be3031523d79fa");
}

TEST(RequestSignature, SessionValuesSitBetweenPlatformAndVersion) {
    HeaderValues h = signedOutHeaders();
    h["tl-session-id"] = "S";
    h["tl-uid"] = "7";
    h["tl-username"] = "demo";
    // Byte order spreads the session names out: "tl-session-id" follows the platform, "tl-uid" the
    // timestamp, and "tl-username" the union id.
    const std::string text =
        "tl-auth-name=pmrwdx&tl-language=cn&tl-oem=tovasker&tl-platform=pc&tl-session-id=S&tl-timestamp=1700000000"
        "&tl-uid=7&tl-union-id=0123456789abcdef0123456789abcdef&tl-username=demo&tl-version=28" + std::string(kSalt);
    EXPECT_EQ(computeRequestSignature(h, kSalt), md5Hex(text));
}

// One edit to the valid request and its expected outcome. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits or underscores.
struct HeaderCase {
    const char* name;
    std::function<void(HeaderValues&)> change;
    bool accepted;
};

class HeaderCheck : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCheck, AcceptsOrRefuses) {
    HeaderValues h = signedOutHeaders();
    GetParam().change(h);
    const HeaderCheckResult result = checkSignedHeaders(h, kSalt, kNow);
    EXPECT_EQ(result.ok, GetParam().accepted) << result.message;
    // A message must be present exactly when the request is refused.
    EXPECT_EQ(result.message.empty(), GetParam().accepted);
}

// Signs an edited request again, so that a refusal comes from the rule under test. Without this, a
// stale signature would refuse the request even if that rule were gone. An old "tl-sign" in the
// map does no harm, since the digest leaves it out.
void resign(HeaderValues& h) { h["tl-sign"] = computeRequestSignature(h, kSalt); }

// The cases that do not sign again are about the signature itself. "BadSign" swaps the first digit
// for one sure to differ. The stamps cover both sides of the limit: 300 seconds old passes, 301
// old or 301 ahead does not. "EmptyAuthName" is refused as missing even though its signature
// matches.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderCheck,
    ::testing::Values(
        HeaderCase{"Valid", [](HeaderValues&) {}, true},
        HeaderCase{"NoSign", [](HeaderValues& h) { h.erase("tl-sign"); }, false},
        HeaderCase{"NoOem", [](HeaderValues& h) { h.erase("tl-oem"); resign(h); }, false},
        HeaderCase{"NoTimestamp", [](HeaderValues& h) { h.erase("tl-timestamp"); resign(h); }, false},
        HeaderCase{"EmptyAuthName", [](HeaderValues& h) { h["tl-auth-name"] = ""; resign(h); }, false},
        HeaderCase{"BadSign", [](HeaderValues& h) { h["tl-sign"][0] = h["tl-sign"][0] == 'a' ? 'b' : 'a'; }, false},
        HeaderCase{"ValueChangedAfterSigning", [](HeaderValues& h) { h["tl-version"] = "29"; }, false},
        HeaderCase{"WrongSalt", [](HeaderValues& h) { h["tl-sign"] = computeRequestSignature(h, "another salt"); }, false},
        HeaderCase{"StampFiveMinutesOld", [](HeaderValues& h) { h["tl-timestamp"] = std::to_string(kNow - 300); resign(h); }, true},
        HeaderCase{"StampTooOld", [](HeaderValues& h) { h["tl-timestamp"] = std::to_string(kNow - 301); resign(h); }, false},
        HeaderCase{"StampTooNew", [](HeaderValues& h) { h["tl-timestamp"] = std::to_string(kNow + 301); resign(h); }, false},
        HeaderCase{"StampNotNumber", [](HeaderValues& h) { h["tl-timestamp"] = "17e8"; resign(h); }, false},
        HeaderCase{"UpperCaseDevice", [](HeaderValues& h) { h["tl-union-id"] = "0123456789ABCDEF0123456789ABCDEF"; resign(h); }, false},
        HeaderCase{"ShortDevice", [](HeaderValues& h) { h["tl-union-id"] = "0123"; resign(h); }, false},
        HeaderCase{"SessionSigned", [](HeaderValues& h) { h["tl-session-id"] = "abc"; h["tl-uid"] = "1"; resign(h); }, true},
        HeaderCase{"SessionNotSigned", [](HeaderValues& h) { h["tl-session-id"] = "abc"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvela::devservice
