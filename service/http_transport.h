// Blocking requests to the service's HTTP API on libcurl's easy interface: one easy
// handle per request, the signed "tl-" header lines, the service's cookies (in memory,
// shared by the run's requests), and the discovery of the service base URL at start-up.
// libcurl must have been initialised globally (curl_global_init) before the first call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvela {

struct HeaderInputs;  // service/request_signing.h

// Ordered (key, value) pairs of a request; duplicates allowed, insertion order kept.
using RequestParams = std::vector<std::pair<std::u16string, std::u16string>>;
// The same for the short-time-out variant, whose texts are narrow and sent byte for byte.
using NarrowRequestParams = std::vector<std::pair<std::string, std::string>>;

// Size of the one block GetRaw may fill: a longer body is a failed download.
inline constexpr std::size_t kRawReplyCapacity = 528384;
// GetRaw gives up on a server that sends nothing for kRawLowSpeedSeconds, and on any
// download after kRawTotalSeconds in all.
inline constexpr long kRawLowSpeedSeconds = 15;
inline constexpr long kRawTotalSeconds = 60;
// GetSmall keeps at most this many bytes (its 10,240-byte buffer stays terminated).
inline constexpr std::size_t kSmallReplyLimit = 10239;

// application/x-www-form-urlencoded form of some bytes: unreserved characters
// (A-Z a-z 0-9 - . _ ~) kept, every other byte as %XX with upper-case hex, so "&",
// "=", "+", blanks and non-ASCII bytes in a value can never split or add a pair.
std::string formEncode(std::string_view bytes);
// "k=v&k2=v2" from pairs that are already bytes on the wire; keeps order and the
// empty-value form ("a=1&b=").
std::string joinFormPairs(const NarrowRequestParams& pairs);

// POST with the common header list and the service's cookies; 10 s connect and total time-out.
// Parameters are converted to the ANSI code page, then to UTF-8, then form-encoded.
// Returns the reply body as received ("" after a failure before any byte arrived).
std::string PostWithCommonHeaders(std::u16string_view url, const RequestParams& params);
// Short variant for the periodic usage record: 1 s time-outs, narrow texts sent as they are
// (form-encoded).
std::string PostWithCommonHeaders(std::string_view url, const NarrowRequestParams& params);
// POST whose header lines are the fields kept in ClientState, rebuilt right before the
// transfer; 10 s time-outs.
std::string PostWithHeaderFields(std::u16string_view url, const RequestParams& params);
// GET with the common header list and the service's cookies (see kRawTotalSeconds). Returns the
// body bytes, or nothing when no byte arrived, no handle could be made, or the body is
// longer than kRawReplyCapacity (the transfer is stopped there: a cut picture or package
// is of no use to anyone, so nothing is returned rather than a truncated body).
std::optional<std::vector<std::uint8_t>> GetRaw(std::u16string_view url);
// Plain GET without header lines or the service's cookies (its own kept in memory), 3 s
// time-outs. Returns the body up to its first zero byte and at most kSmallReplyLimit bytes.
std::string GetSmall(std::u16string_view url);
// The worker's normal request: the parameters (ordered by key), then "platform"="pc"
// and "session_id", posted to apiBaseUrl + "//" + path with PostWithCommonHeaders.
std::string CallService(std::u16string_view path, const std::map<std::u16string, std::u16string>& params);
// CallService made as the signed-in user `identity` describes (its session id in the form
// and in the signed header set) rather than as ClientState stands now, so a request that
// outlives its session (the sign-out) still names the session it ends.
std::string CallServiceAs(const HeaderInputs& identity, std::u16string_view path,
                          const std::map<std::u16string, std::u16string>& params);
// The short variant of PostWithCommonHeaders (narrow, 1 s) signed as `identity` says, for
// a request that may go out after the session it belongs to was cleared.
std::string PostWithHeaderInputs(const HeaderInputs& identity, std::string_view url, const NarrowRequestParams& params);

// apiBaseUrl followed directly by path (which begins with "/"): no slash added or removed.
std::u16string endpointUrl(std::u16string_view path);

// --- Stopping transfers ---

// Throws away the service's cookies (kept in memory for the run): the exit sequence calls
// it before libcurl is cleaned up; tests call it to start without cookies.
void forgetServiceCookies();

// Every transfer running or started from now on ends at once with what it has (the exit
// sequence calls it so no thread stays inside libcurl). resumeTransfers() undoes it (tests).
void cancelAllTransfers();
void resumeTransfers();
// True when the calling thread's transfers are to stop (process-wide or its own flag);
// retry loops end on it.
bool transfersStopped();
// While it lives, the calling thread's transfers also end once `stop` is set, e.g. the
// start-up loader's when its window goes away.
class ScopedTransferStop {
public:
    explicit ScopedTransferStop(const std::atomic<bool>& stop);
    ~ScopedTransferStop();
    ScopedTransferStop(const ScopedTransferStop&) = delete;
    ScopedTransferStop& operator=(const ScopedTransferStop&) = delete;

private:
    const std::atomic<bool>* m_previous;
};

// --- Base-URL discovery ---

// True when the whole text is four decimal numbers 0..255 without leading zeros joined by ".".
bool isDottedIpv4(std::string_view text);

// Called with the address when the address file names a bare IPv4 address, so the VPN
// part can add a host route for the service. Empty until that part installs it.
using HostRouteHook = std::function<void(const std::string& address)>;
void setHostRouteHook(HostRouteHook hook);

// What the address file's text makes: the base URL, and the IPv4 address to pin a host
// route for (empty when the text names none). Trailing blanks and line breaks are dropped;
// a bare IPv4 address, with or without ":port", gets "http://" in front, since without a
// scheme it is no URL and no request would carry the signed headers.
struct DiscoveredBase {
    std::string baseUrl;
    std::string routeAddress;
};
DiscoveredBase baseFromAddressFile(std::string_view text);

// Fetches the address file (address-file URL + "?time=" + Unix seconds) with GetSmall and
// sets ClientState.apiBaseUrl from its text as baseFromAddressFile says, or to the default
// base URL when the answer is empty. Always reports success. The address-file URL can be
// given for tests; empty means the build setting.
bool resolveServiceBaseUrl(std::string_view addressFileUrl = {});

}  // namespace norvela
