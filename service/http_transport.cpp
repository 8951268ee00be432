#include "service/http_transport.h"

#include "app/client_state.h"
#include "common/build_config.h"
#include "common/text_codec.h"
#include "platform/platform.h"
#include "service/request_signing.h"
#include "service/transfer_policy.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

namespace norvela {
namespace {

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

HeaderList makeHeaderList(const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    for (const auto& line : lines) {
        curl_slist* next = curl_slist_append(list, curlHeaderLine(line).c_str());
        if (!next) break;  // out of memory: send what was built
        list = next;
    }
    return HeaderList(list);
}

struct RawSink {
    std::vector<std::uint8_t> bytes;
    bool overflow = false;
};

size_t appendToRaw(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<RawSink*>(user);
    const size_t n = size * count;
    if (n > kRawReplyCapacity - sink->bytes.size()) {
        sink->overflow = true;
        return 0;  // stops the transfer
    }
    try {
        sink->bytes.insert(sink->bytes.end(), data, data + n);
    } catch (const std::bad_alloc&) {
        sink->overflow = true;
        return 0;
    }
    return n;
}

size_t appendToSmall(char* data, size_t size, size_t count, void* user) {
    auto* text = static_cast<std::string*>(user);
    const size_t n = size * count;
    const size_t room = kSmallReplyLimit - text->size();
    if (n > room) {
        text->append(data, room);
        return 0;  // full: the rest is dropped, no need to wait for it
    }
    text->append(data, n);  // within the reserved capacity: cannot throw
    return n;
}

// Stops: the whole process's at exit, and one thread's while the flag it registered is set.
std::atomic<bool> g_cancelAll{false};
thread_local const std::atomic<bool>* t_threadStop = nullptr;

bool stopRequested() {
    return g_cancelAll.load(std::memory_order_relaxed) ||
           (t_threadStop && t_threadStop->load(std::memory_order_relaxed));
}

// libcurl calls this at least once a second during a transfer, also while it waits for
// a server that never answers, so a stop ends every transfer within about a second.
int progressCheck(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stopRequested() ? 1 : 0; }

void setCancellable(CURL* h) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressCheck);
}

// The service's cookies are kept in memory, shared by every request of the run through a
// libcurl share: set by one reply, sent with the next request to the service, and never
// written to a file that another user could read or plant. Without a device identifier
// (before the client knows who it is) a request keeps its cookies to itself. A host other
// than the service's never sees the service's cookies.
std::mutex g_cookieShareLock;  // guards g_cookieShare; held while a handle joins it
CURLSH* g_cookieShare = nullptr;
std::mutex g_cookieDataLock;   // libcurl's lock for the shared cookie data

void lockCookies(CURL*, curl_lock_data, curl_lock_access, void*) { g_cookieDataLock.lock(); }
void unlockCookies(CURL*, curl_lock_data, void*) { g_cookieDataLock.unlock(); }

void setCookieFile(CURL* h, bool serviceHost) {
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // the cookie engine, reading no file
    if (!serviceHost) return;
    {
        const auto& st = ClientState::instance();
        const auto guard = st.lockIdentity();  // the window's start-up may be writing it
        if (st.deviceId.empty()) return;
    }
    std::lock_guard guard(g_cookieShareLock);
    if (!g_cookieShare) {
        g_cookieShare = curl_share_init();
        if (!g_cookieShare) return;
        curl_share_setopt(g_cookieShare, CURLSHOPT_LOCKFUNC, lockCookies);
        curl_share_setopt(g_cookieShare, CURLSHOPT_UNLOCKFUNC, unlockCookies);
        curl_share_setopt(g_cookieShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    curl_easy_setopt(h, CURLOPT_SHARE, g_cookieShare);
}

std::string post(const std::string& url, const std::string& body, const std::vector<std::string>& headerLines,
                 long timeoutSeconds) {
    if (stopRequested()) return {};
    EasyHandle h(curl_easy_init());
    if (!h) return {};
    CappedText reply;
    const bool serviceHost = isServiceUrl(url);
    HeaderList headers = makeHeaderList(serviceHost ? headerLines : std::vector<std::string>{});
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    setCookieFile(h.get(), serviceHost);
    applyTransferPolicy(h.get());
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, appendCapped);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeoutSeconds);
    setCancellable(h.get());
    const CURLcode result = curl_easy_perform(h.get());
    h.reset();  // leaves the cookie share before the header list goes
    if (reply.overflow) {
        platform::debugOutput("reply longer than " + std::to_string(kMaxReplyBytes) + " bytes refused: " + url);
        return {};
    }
    // A transfer that ended half-way (timed out, cut off, stopped) brought no reply, only
    // the start of one: callers would read it as the service's answer.
    if (result != CURLE_OK) {
        platform::debugOutput(std::string("request failed (") + curl_easy_strerror(result) + "): " + url);
        return {};
    }
    return std::move(reply.text);
}

// Wide parameter texts go out as their ANSI form read back as code page 936 UTF-8, the
// same bytes on every system whose ANSI code page is 936.
std::string wireBytes(std::u16string_view text) { return cp936ToUtf8(wideToAnsi(text)); }

std::string joinWide(const RequestParams& params) {
    NarrowRequestParams bytes;
    bytes.reserve(params.size());
    for (const auto& [k, v] : params) bytes.emplace_back(wireBytes(k), wireBytes(v));
    return joinFormPairs(bytes);
}

// A base URL read from the address file may end in a line break, which libcurl refuses
// in a URL; requests use the base without it so one stray newline cannot stop every call.
std::u16string_view requestBase(const std::u16string& base) {
    std::u16string_view v(base);
    while (!v.empty() && (v.back() == u'\n' || v.back() == u'\r')) v.remove_suffix(1);
    return v;
}

std::mutex g_routeHookLock;  // guards g_routeHook
HostRouteHook g_routeHook;

}  // namespace

std::string formEncode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                                b == '-' || b == '.' || b == '_' || b == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
    return out;
}

std::string joinFormPairs(const NarrowRequestParams& pairs) {
    std::string body;
    for (const auto& [k, v] : pairs) {
        if (!body.empty()) body.push_back('&');  // every pair leaves at least its "="
        body.append(formEncode(k)).push_back('=');
        body.append(formEncode(v));
    }
    return body;
}

std::string PostWithCommonHeaders(std::u16string_view url, const RequestParams& params) {
    return post(wideToAnsi(url), joinWide(params), commonHeaderLines(), 10);
}

std::string PostWithCommonHeaders(std::string_view url, const NarrowRequestParams& params) {
    return post(std::string(url), joinFormPairs(params), commonHeaderLines(), 1);
}

std::string PostWithHeaderInputs(const HeaderInputs& identity, std::string_view url, const NarrowRequestParams& params) {
    HeaderInputs stamped = identity;
    stamped.timestamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(platform::unixTime()));
    return post(std::string(url), joinFormPairs(params), buildHeaderSet(stamped, build::kSigningSalt).lines, 1);
}

std::string PostWithHeaderFields(std::u16string_view url, const RequestParams& params) {
    const std::string narrowUrl = wideToAnsi(url);
    const std::string body = joinWide(params);
    return post(narrowUrl, body, rebuildHeaderFields(), 10);
}

std::optional<std::vector<std::uint8_t>> GetRaw(std::u16string_view url) {
    if (stopRequested()) return std::nullopt;
    EasyHandle h(curl_easy_init());
    if (!h) return std::nullopt;
    const std::string narrowUrl = wideToAnsi(url);
    RawSink sink;
    // Pictures and adverts may be on any host a reply names; only the service's gets the
    // signed identity and the service's cookies.
    const bool serviceHost = isServiceUrl(narrowUrl);
    HeaderList headers = makeHeaderList(serviceHost ? commonHeaderLines() : std::vector<std::string>{});
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    setCookieFile(h.get(), serviceHost);
    applyTransferPolicy(h.get(), kRawReplyCapacity);
    curl_easy_setopt(h.get(), CURLOPT_URL, narrowUrl.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, appendToRaw);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    // Pictures are small: a server that stalls is given up on after a quiet spell, and
    // no download takes more than a minute in all (not the 30,000 s of old).
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, kRawTotalSeconds);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, kRawTotalSeconds);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, kRawLowSpeedSeconds);
    setCancellable(h.get());
    const CURLcode result = curl_easy_perform(h.get());
    h.reset();
    if (sink.overflow) {
        platform::debugOutput("GetRaw: body longer than " + std::to_string(kRawReplyCapacity) +
                              " bytes, download dropped: " + narrowUrl);
        return std::nullopt;
    }
    if (result != CURLE_OK) {  // a picture cut off half-way is not the picture
        platform::debugOutput(std::string("GetRaw: ") + curl_easy_strerror(result) + ": " + narrowUrl);
        return std::nullopt;
    }
    if (sink.bytes.empty()) return std::nullopt;
    return std::move(sink.bytes);
}

std::string GetSmall(std::u16string_view url) {
    if (stopRequested()) return {};
    EasyHandle h(curl_easy_init());
    if (!h) return {};
    const std::string narrowUrl = wideToAnsi(url);
    std::string text;
    text.reserve(kSmallReplyLimit);
    curl_easy_setopt(h.get(), CURLOPT_COOKIEFILE, "");
    applyTransferPolicy(h.get());
    curl_easy_setopt(h.get(), CURLOPT_URL, narrowUrl.c_str());
    curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, appendToSmall);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &text);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 3L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 3L);
    setCancellable(h.get());
    curl_easy_perform(h.get());
    h.reset();
    const auto zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

std::string CallService(std::u16string_view path, const std::map<std::u16string, std::u16string>& params) {
    auto& state = ClientState::instance();
    RequestParams request(params.begin(), params.end());
    request.emplace_back(u"platform", u"pc");
    request.emplace_back(u"session_id", ansiToWide(state.sessionIdCopy()));
    const std::u16string base = state.apiBaseUrlCopy();
    std::u16string url(requestBase(base));
    url.append(u"//").append(path);
    return PostWithCommonHeaders(std::u16string_view(url), request);
}

std::string CallServiceAs(const HeaderInputs& identity, std::u16string_view path,
                          const std::map<std::u16string, std::u16string>& params) {
    RequestParams request(params.begin(), params.end());
    request.emplace_back(u"platform", u"pc");
    request.emplace_back(u"session_id", ansiToWide(identity.sessionId));
    const std::u16string base = ClientState::instance().apiBaseUrlCopy();
    std::u16string url(requestBase(base));
    url.append(u"//").append(path);
    HeaderInputs stamped = identity;
    stamped.timestamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(platform::unixTime()));
    return post(wideToAnsi(url), joinWide(request), buildHeaderSet(stamped, build::kSigningSalt).lines, 10);
}

std::u16string endpointUrl(std::u16string_view path) {
    const std::u16string base = ClientState::instance().apiBaseUrlCopy();
    std::u16string url(requestBase(base));
    url.append(path);
    return url;
}

void forgetServiceCookies() {
    std::lock_guard guard(g_cookieShareLock);
    if (!g_cookieShare) return;
    if (EasyHandle h{curl_easy_init()}) {
        curl_easy_setopt(h.get(), CURLOPT_SHARE, g_cookieShare);
        curl_easy_setopt(h.get(), CURLOPT_COOKIELIST, "ALL");
    }
    // Still joined by a request that has not ended: cleared now, released with the process.
    if (curl_share_cleanup(g_cookieShare) == CURLSHE_OK) g_cookieShare = nullptr;
}

void cancelAllTransfers() { g_cancelAll = true; }

void resumeTransfers() { g_cancelAll = false; }

bool transfersStopped() { return stopRequested(); }

ScopedTransferStop::ScopedTransferStop(const std::atomic<bool>& stop) : m_previous(t_threadStop) {
    t_threadStop = &stop;
}

ScopedTransferStop::~ScopedTransferStop() { t_threadStop = m_previous; }

bool isDottedIpv4(std::string_view text) {
    int parts = 0;
    size_t i = 0;
    while (true) {
        const size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + (text[i] - '0');
            ++i;
        }
        const size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
        ++parts;
        if (parts == 4) return i == text.size();
        if (i >= text.size() || text[i] != '.') return false;
        ++i;
    }
}

void setHostRouteHook(HostRouteHook hook) {
    std::lock_guard guard(g_routeHookLock);
    g_routeHook = std::move(hook);
}

DiscoveredBase baseFromAddressFile(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    DiscoveredBase out;
    std::string_view address = text;
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = text.substr(colon + 1);
        const bool portOk = !port.empty() && port.size() <= 5 && port.front() != '0' &&
                            port.find_first_not_of("0123456789") == std::string_view::npos &&
                            std::stoi(std::string(port)) <= 65535;
        if (portOk) address = text.substr(0, colon);
    }
    if (isDottedIpv4(address)) {
        out.routeAddress = std::string(address);
        out.baseUrl = "http://" + std::string(text);
    } else {
        out.baseUrl = std::string(text);
    }
    return out;
}

bool resolveServiceBaseUrl(std::string_view addressFileUrl) {
    std::string url(addressFileUrl.empty() ? std::string_view(build::kAddressFileUrl) : addressFileUrl);
    url.append("?time=").append(std::to_string(platform::unixTime()));
    const std::string text = GetSmall(ansiToWide(url));
    auto& state = ClientState::instance();
    const DiscoveredBase found = baseFromAddressFile(text);
    if (found.baseUrl.empty()) {
        state.setApiBaseUrl(ansiToWide(build::kDefaultBaseUrl));
        return true;
    }
    if (!found.routeAddress.empty()) {
        HostRouteHook hook;
        {
            std::lock_guard guard(g_routeHookLock);
            hook = g_routeHook;
        }
        if (hook) hook(found.routeAddress);
    }
    state.setApiBaseUrl(ansiToWide(found.baseUrl));
    return true;
}

}  // namespace norvela
