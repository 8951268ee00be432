// Fuzzes every reader of the service's replies in the endpoint catalogue with one input.
#include "engine/app_catalogue.h"
#include "engine/json_util.h"
#include "engine/line_catalogue.h"
#include "service/api_response.h"
#include "service/endpoints.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Every reader gets the same raw bytes, so an input found for one of them also tries the others.
// The view has the exact size and no terminating null, so a reader must keep to its length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvela;
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    // The encoding is a parameter of these readers, so each input runs through them once as UTF-8
    // and once as ANSI.
    for (const ReplyEncoding encoding : {ReplyEncoding::Utf8, ReplyEncoding::Ansi}) {
        (void)readSignInReply(reply, encoding);
        (void)readJumpUrlReply(reply, encoding);
        (void)readUserInfoReply(reply, encoding);
        (void)readHeartbeatReply(reply, encoding);
        (void)parseApiResponse(reply, encoding);
    }
    (void)readTerminalCheck(reply);
    (void)readAccountCheckReply(reply);
    (void)readVersionReply(reply);
    (void)readInitialReply(reply);
    (void)readAdvertReply(reply);
    (void)readBannerPictureUrl(reply);
    (void)readProgramCatalogueReply(reply);
    (void)readNoticesReply(reply);
    (void)readSmsCodeReply(reply);
    (void)readRegistrationReply(reply);
    if (auto lines = readLineListReply(reply)) (void)lines;
    bool retNotZero = false;
    (void)parseAppCatalogue(reply, &retNotZero);
    // parseLineList takes a parsed value, so input that isn't JSON stops here.
    if (const auto root = json::parse(reply)) (void)parseLineList(*root);
    return 0;
}
