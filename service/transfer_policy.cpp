#include "service/transfer_policy.h"

#include "app/client_state.h"
#include "common/build_config.h"
#include "common/text_codec.h"

#include <curl/curl.h>

#include <memory>
#include <new>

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

std::string urlHost(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return {};
    const std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return {};
    const std::string scheme = lower(std::unique_ptr<char, CurlTextDeleter>(raw).get());
    if (scheme != "http" && scheme != "https") return {};
    raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return {};
    return lower(std::unique_ptr<char, CurlTextDeleter>(raw).get());
}

bool isServiceUrl(std::string_view url) {
    const std::string host = urlHost(url);
    return !host.empty() && host == urlHost(serviceBaseUrl());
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
