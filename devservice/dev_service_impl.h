// Inside of DevService, shared by its source files (the core, the API handlers, the pages).
#pragma once

#include "devservice/abuse_limits.h"
#include "devservice/dev_service.h"
#include "devservice/form_body.h"
#include "devservice/request_check.h"

#include <httplib.h>
#include <json/json.h>

#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace norvela::devservice {

// Numbers of "code" in refusals made before an endpoint runs (numbers, so every reader of
// "code" can take them, whether it reads a number or a text).
enum RefusalCode { kBadRequest = 400, kNoSession = 401, kBadHeaders = 403, kUnknownPath = 404, kWrongMethod = 405 };

enum class SessionNeed { None, Optional, Required };

// Per device and day: feedback messages, and usage records (the client sends one per
// routed process session, a few dozen on a busy day).
inline constexpr std::int64_t kFeedbackPerDay = 20;
inline constexpr std::int64_t kUsageRecordsPerDay = 5000;

// One API request after the checks: the decoded form, the signed headers, the session.
struct ApiCall {
    const httplib::Request& request;
    FormFields form;
    HeaderValues headers;
    std::optional<Account> account;
    std::optional<Session> session;
    std::string sessionId;
    std::int64_t now = 0;

    std::string field(std::string_view key) const {
        const std::string* v = findField(form, key);
        return v ? *v : std::string();
    }
    bool hasField(std::string_view key) const { return findField(form, key) != nullptr; }
    std::string deviceId() const {
        auto it = headers.find("tl-union-id");
        return it == headers.end() ? std::string() : it->second;
    }
};

using ApiHandler = std::function<Json::Value(DevService::Impl&, ApiCall&, httplib::Response&)>;

struct ApiRoute {
    const char* method;
    SessionNeed session;
    ApiHandler handler;
};

struct DevService::Impl {
    DevServiceOptions options;
    ServiceStore store;
    ServiceData data;
    httplib::Server server;
    std::thread serverThread;
    int port = 0;
    std::string baseUrl;
    std::string codeKey;  // keys the digests of picture and SMS codes; new each run
    std::map<std::string, ApiRoute> routes;
    std::mutex logLock;   // one log line at a time
    SignInThrottle signInThrottle;
    DailyQuota feedbackQuota{kFeedbackPerDay};
    DailyQuota usageRecordQuota{kUsageRecordsPerDay};

    void log(const std::string& line);
    std::int64_t now() const;
    void dispatch(const httplib::Request& request, httplib::Response& response);
    void handleApi(const std::string& path, const httplib::Request& request, httplib::Response& response);
    bool handlePublic(const std::string& path, const httplib::Request& request, httplib::Response& response);
    void seedDemoAccounts();
    std::string codeDigest(std::string_view purpose, std::string_view code) const;
    Json::Value accountInfo(const Account& account, std::int64_t now) const;
    Json::Value versionReply() const;
};

// Registers every API path of the service in `impl.routes`.
void installApiRoutes(DevService::Impl& impl);

Json::Value refusal(int ret, const Json::Value& code, const std::string& message);
void sendJson(httplib::Response& response, const Json::Value& reply, int status = 200);
std::string compactJson(const Json::Value& value);
// "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS" in China time (UTC+8), whatever the host's zone.
std::string chinaDate(std::int64_t unixSeconds);
std::string chinaDateTime(std::int64_t unixSeconds);
std::string htmlEscape(std::string_view text);
inline constexpr const char* kRegistrationCookie = "NVREG";
std::string cookieValue(const httplib::Request& request, std::string_view name);

}  // namespace norvela::devservice
