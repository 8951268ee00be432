// What every transfer of the client may do, whoever named its address: which schemes,
// how large a reply, which origin gets the signed header set and the service's cookies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

typedef void CURL;

namespace norvela {

// A reply body longer than this is refused: nothing the service sends is near it.
inline constexpr std::size_t kMaxReplyBytes = 4u * 1024u * 1024u;

// http and https only (also after a redirect), explicit certificate and host checks, and
// libcurl's own size limit at `maxBytes`.
void applyTransferPolicy(CURL* handle, std::size_t maxBytes = kMaxReplyBytes);

// Lower-case host of an absolute http(s) URL; "" when the text is no such URL.
std::string urlHost(std::string_view url);
// True when `url` has the scheme, host and port of the service base URL (the default one
// while no base URL was resolved; a missing port is the scheme's own). Pictures, adverts and QR codes named in replies may live
// anywhere; only the service itself gets the account's identity.
bool isServiceUrl(std::string_view url);

// The advert link as the browser gets it: "&token=" and the session appended only when the
// link leads to the service's own scheme, host and port.
std::string advertLinkWithToken(const std::string& link, const std::string& sessionId);

// The write callback of a reply kept in a std::string with at most kMaxReplyBytes: a
// longer body stops the transfer (the caller sees CappedText::overflow). Never throws.
struct CappedText {
    std::string text;
    std::size_t limit = kMaxReplyBytes;
    bool overflow = false;
};
std::size_t appendCapped(char* data, std::size_t size, std::size_t count, void* cappedText);

}  // namespace norvela
