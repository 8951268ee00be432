#include "service/transfer_policy.h"

#include "app/client_state.h"
#include "common/build_config.h"
#include "common/text_codec.h"

#include <curl/curl.h>

#include <memory>
#include <new>
#include <optional>

namespace norvela {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
    void operator()(char* p) const { curl_free(p); }
};

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string serviceBaseUrl() {
    const std::u16string base = ClientState::instance().apiBaseUrlCopy();
    std::string narrow = base.empty() ? std::string(build::kDefaultBaseUrl) : wideToAnsi(base);
    while (!narrow.empty() && (narrow.back() == '\n' || narrow.back() == '\r')) narrow.pop_back();
    return narrow;
}

}  // namespace

void applyTransferPolicy(CURL* handle, std::size_t maxBytes) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
}

namespace {

// Scheme, host and port of an absolute http(s) URL, lower case, the port filled in from the
// scheme when the URL names none; nullopt when the text is no such URL.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> urlOrigin(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* raw = nullptr;
        if (curl_url_get(u.get(), which, &raw, flags) != CURLUE_OK) return std::nullopt;
        return lower(std::unique_ptr<char, CurlTextDeleter>(raw).get());
    };
    Origin origin;
    auto scheme = part(CURLUPART_SCHEME, 0);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!host || host->empty() || !port) return std::nullopt;
    origin.scheme = std::move(*scheme);
    origin.host = std::move(*host);
    origin.port = std::move(*port);
    return origin;
}

}  // namespace

std::string urlHost(std::string_view url) {
    const auto origin = urlOrigin(url);
    return origin ? origin->host : std::string();
}

// The whole origin, not the host alone: an http:// picture on the host of an https service
// would otherwise carry the session in clear text, and another port on the same host may
// be another program.
bool isServiceUrl(std::string_view url) {
    const auto origin = urlOrigin(url);
    return origin && origin == urlOrigin(serviceBaseUrl());
}

std::string advertLinkWithToken(const std::string& link, const std::string& sessionId) {
    if (sessionId.empty() || !isServiceUrl(link)) return link;
    return link + "&token=" + sessionId;
}

std::size_t appendCapped(char* data, std::size_t size, std::size_t count, void* cappedText) {
    auto* sink = static_cast<CappedText*>(cappedText);
    const std::size_t n = size * count;
    if (n > sink->limit - sink->text.size()) {
        sink->overflow = true;
        return 0;  // stops the transfer
    }
    try {
        sink->text.append(data, n);
    } catch (const std::bad_alloc&) {
        sink->overflow = true;
        return 0;
    }
    return n;
}

}  // namespace norvela
