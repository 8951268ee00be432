// Start-up, request dispatch and the checks every API request passes before its handler runs.
#include "devservice/dev_service.h"

#include "common/build_config.h"
#include "common/md5.h"
#include "common/text_codec.h"
#include "devservice/dev_service_impl.h"
#include "devservice/password_hash.h"

#include <chrono>
#include <filesystem>
#include <iostream>

namespace norvela::devservice {
namespace {

namespace fs = std::filesystem;

// Big enough for a full usage log; anything larger is refused before it is read.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

// "//hang/login/reg" and "/hang/login/reg" are the same endpoint: the worker's calls join the
// base URL and the path with two slashes.
std::string normalisePath(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    // An empty path becomes "/". A slash at the end is kept, so "/a/" and "/a" stay different
    // paths.
    if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
    return out;
}

// On Linux /proc/self/exe links to the running binary, which makes the result independent of the
// folder the program was started from. If the link cannot be read, the current folder is used.
std::string programFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path().string() : self.parent_path().string();
}

// days since 1970-01-01 -> civil date (proleptic Gregorian)
void civilFromDays(std::int64_t z, int* year, int* month, int* day) {
    // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its counted year.
    // Day 0 of 1970 becomes 719468: era 4, year 369 of the era, day 306 of that year, which gives
    // 1970-01-01.
    z += 719468;
    // An era is 400 years or 146097 days. Division truncates towards zero, so negative values are
    // shifted first to round down.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so 10 and 11 are January and February of the following
    // calendar year.
    const std::int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

}  // namespace

// A data folder beside the binary wins over the source folder fixed at build time.
std::string defaultDataDir() {
    const fs::path beside = fs::path(programFolder()) / "devservice-data";
    std::error_code ec;
    if (fs::is_directory(beside, ec)) return beside.string();
    return NORVELA_DEVSERVICE_SOURCE_DATA;
}

std::string defaultDbPath() { return (fs::path(programFolder()) / "norvela-devservice.db").string(); }

// The match is exact and case-sensitive; any other word gives nullopt, which leaves the caller to
// report it.
std::optional<UpdateOffer> parseUpdateOffer(std::string_view text) {
    if (text == "none") return UpdateOffer::None;
    if (text == "optional") return UpdateOffer::Optional;
    if (text == "forced") return UpdateOffer::Forced;
    return std::nullopt;
}

// Gives a refusal the same four members as other replies, with ret_data as an empty object and not
// null, so a reader can look inside it without a special case.
Json::Value refusal(int ret, const Json::Value& code, const std::string& message) {
    Json::Value reply(Json::objectValue);
    reply["ret"] = ret;
    reply["code"] = code;
    reply["msg"] = message;
    reply["ret_data"] = Json::Value(Json::objectValue);
    return reply;
}

std::string compactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

void sendJson(httplib::Response& response, const Json::Value& reply, int status) {
    response.status = status;
    response.set_content(compactJson(reply), "application/json; charset=utf-8");
}

std::string chinaDate(std::int64_t unixSeconds) {
    int y, m, d;
    const std::int64_t local = unixSeconds + 8 * 3600;
    // Rounds down for times before 1970 too: a local time of -1 gives day -1, 1969-12-31, where
    // plain division would give day 0.
    civilFromDays(local >= 0 ? local / 86400 : (local - 86399) / 86400, &y, &m, &d);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    return text;
}

std::string chinaDateTime(std::int64_t unixSeconds) {
    const std::int64_t local = unixSeconds + 8 * 3600;
    std::int64_t secs = local % 86400;
    // The remainder of a negative time is negative; -1 becomes 86399, which prints as 23:59:59 and
    // matches the day chosen by chinaDate.
    if (secs < 0) secs += 86400;
    char text[48];
    std::snprintf(text, sizeof text, "%s %02d:%02d:%02d", chinaDate(unixSeconds).c_str(), static_cast<int>(secs / 3600),
                  static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    return text;
}

// Both kinds of quote are escaped as well, so the result also fits inside a quoted attribute. Each
// input character is handled once, so the ampersands added here are not escaped again.
std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Finds a cookie by its exact, case-sensitive name; the first match wins. An absent cookie and one
// with an empty value both give an empty string.
std::string cookieValue(const httplib::Request& request, std::string_view name) {
    const std::string header = request.get_header_value("Cookie");
    std::size_t start = 0;
    while (start < header.size()) {
        std::size_t end = header.find(';', start);
        if (end == std::string::npos) end = header.size();
        std::string_view pair(header.data() + start, end - start);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        // Only the first equals sign separates name and value, so a value may contain more of
        // them.
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
        start = end + 1;
    }
    return {};
}

// Requests may log from several threads at once. The callback runs while logLock is held, so lines
// reach it one at a time.
void DevService::Impl::log(const std::string& line) {
    std::lock_guard guard(logLock);
    if (options.log) {
        options.log(line);
    } else {
        std::cout << line << std::endl;
    }
}

std::int64_t DevService::Impl::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The purpose is part of the hashed message, so the same digits issued for two purposes give
// different digests. The key is made anew by start(), so a digest from before a restart no longer
// matches.
std::string DevService::Impl::codeDigest(std::string_view purpose, std::string_view code) const {
    std::string message(purpose);
    message += ':';
    message += code;
    return md5Hex(hmacMd5(codeKey, message));
}

Json::Value DevService::Impl::accountInfo(const Account& account, std::int64_t at) const {
    const std::int64_t vip = account.vipTimeAt(at);
    Json::Value info(Json::objectValue);
    info["id"] = static_cast<Json::Int64>(account.id);
    info["username"] = account.username;
    info["vip_time"] = account.neverBought() ? std::string("1970-01-01") : chinaDate(vip);
    info["viptime"] = static_cast<Json::Int64>(vip);
    info["curtime"] = static_cast<Json::Int64>(at);
    // Part of a day counts as a whole one: 1 second left gives 1, 86401 seconds give 2, and an
    // expired account gives 0.
    const std::int64_t left = vip > at ? (vip - at + 86399) / 86400 : 0;
    info["expire_time_format_day"] = std::to_string(left);
    info["last_time"] = account.lastLogin > 0 ? chinaDateTime(account.lastLogin) : std::string();
    info["last_time_type"] = "pc";
    char serial[32];
    // The id is padded to eight digits, so 42 becomes NV00000042; a longer id is printed in full.
    std::snprintf(serial, sizeof serial, "NV%08lld", static_cast<long long>(account.id));
    info["route_sn"] = serial;
    info["num"] = account.purchased;
    info["phone"] = account.phone;
    return info;
}

Json::Value DevService::Impl::versionReply() const {
    Json::Value reply(Json::objectValue);
    reply["ret"] = 0;
    Json::Value data(Json::objectValue);
    data["current_version"] = build::kVersion;
    // With no offer the reply carries only the current version. Optional and forced offers share
    // the other branch and differ only in force_flag.
    if (options.update == UpdateOffer::None) {
        reply["code"] = 0;
        reply["msg"] = "当前已是最新版本";
    } else {
        reply["code"] = 1;
        reply["msg"] = "发现新版本";
        // The local variable hides the member of the same name, hence this-> here and below.
        data["version"] = this->data.packageVersion;
        data["force_flag"] = options.update == UpdateOffer::Forced ? 1 : 0;
        data["down_url"] = baseUrl + "/download/" + this->data.packageName;
        data["sha256"] = this->data.packageSha256;
        data["size"] = static_cast<Json::Int64>(this->data.packageBytes.size());
        data["signature"] = this->data.packageSignature;
        data["content"] = "IP行业领跑者";
    }
    reply["ret_data"] = data;
    return reply;
}

void DevService::Impl::seedDemoAccounts() {
    const std::int64_t at = now();
    for (const auto& spec : data.demoAccounts) {
        // An account that exists is left alone, so what happened to it in the database survives a
        // restart.
        if (store.accountByName(spec.username)) continue;
        NewAccount account;
        account.username = spec.username;
        account.password = spec.password;
        account.vipOffset = spec.vipOffset;
        account.purchased = spec.purchased;
        if (!store.createAccount(account, at)) log("cannot create the demo account " + spec.username);
    }
}

void DevService::Impl::dispatch(const httplib::Request& request, httplib::Response& response) {
    const std::string path = normalisePath(request.path);
    // A true result means the response is already written, so the signed-header checks apply only
    // to what handlePublic leaves over.
    if (handlePublic(path, request, response)) return;
    handleApi(path, request, response);
}

// Checks run in a fixed order: path, method, signed headers, form body, session, then the handler.
// The first failure answers the request and ends it, except that a session problem matters only to
// routes that require a session.
void DevService::Impl::handleApi(const std::string& path, const httplib::Request& request, httplib::Response& response) {
    auto route = routes.find(path);
    if (route == routes.end()) {
        log(request.method + " " + request.path + " -> unknown path");
        sendJson(response, refusal(1, kUnknownPath, "未知接口 (unknown path): " + path), 404);
        return;
    }
    if (request.method != route->second.method) {
        response.set_header("Allow", route->second.method);
        sendJson(response,
                 refusal(1, kWrongMethod, std::string("请求方法错误 (use ") + route->second.method + " for " + path + ")"),
                 405);
        return;
    }

    // The time is taken once, so the header check, the session's expiry and the handler judge the
    // request by the same moment.
    ApiCall call{request, {}, {}, std::nullopt, std::nullopt, {}, now()};
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // HTTP header names ignore case, so they are lowered before the lookup. Of a header sent
        // twice, the first is kept.
        if (lower.rfind("tl-", 0) == 0 && !call.headers.count(lower)) call.headers[lower] = value;
    }
    const HeaderCheckResult check = checkSignedHeaders(call.headers, options.salt, call.now);
    if (!check.ok) {
        log(request.method + " " + path + " -> refused: " + check.message);
        sendJson(response, refusal(1, kBadHeaders, check.message));
        return;
    }

    if (request.method == "POST") {
        const std::string type = request.get_header_value("Content-Type");
        // A missing content type is accepted. Only the start is compared, so a charset parameter
        // after it does no harm.
        if (!type.empty() && type.rfind("application/x-www-form-urlencoded", 0) != 0) {
            sendJson(response, refusal(1, kBadRequest, "请求体格式错误 (expected application/x-www-form-urlencoded)"), 400);
            return;
        }
        auto form = parseFormBody(request.body);
        if (!form) {
            sendJson(response, refusal(1, kBadRequest, "请求体格式错误 (malformed percent escape in the form body)"), 400);
            return;
        }
        call.form = std::move(*form);
    }

    // The session named by the headers; a "session_id" field, when sent, must name the same one.
    const std::string headerSession = call.headers.count("tl-session-id") ? call.headers["tl-session-id"] : std::string();
    const std::string* fieldSession = findField(call.form, "session_id");
    // Holds the first reason why the session cannot be used. Nothing is refused yet: a route that
    // works without a session goes on, with call.session left empty.
    std::string sessionProblem;
    if (headerSession.empty()) {
        sessionProblem = "未登录或登录已失效，请重新登录 (no session)";
    } else if (fieldSession && !fieldSession->empty() && *fieldSession != headerSession) {
        // The variables declared in these conditions stay in scope for the later branches, which
        // is how the last one can use both session and account.
        sessionProblem = "会话不一致 (session_id does not match tl-session-id)";
    } else if (auto session = store.liveSession(headerSession, call.now); !session) {
        sessionProblem = "登录已失效，请重新登录 (session expired or unknown)";
    } else if (session->deviceId != call.deviceId()) {
        sessionProblem = "会话不属于此设备 (session belongs to another device)";
    } else if (auto account = store.accountById(session->accountId); !account) {
        sessionProblem = "账号不存在 (account removed)";
    } else {
        const std::string uid = call.headers.count("tl-uid") ? call.headers["tl-uid"] : std::string();
        const std::string name = call.headers.count("tl-username") ? call.headers["tl-username"] : std::string();
        // The name may arrive as UTF-8 or as code page 936 bytes, so either reading may match.
        const bool nameMatches = name == account->username || cp936ToUtf8(name) == account->username;
        if (uid != std::to_string(account->id) || !nameMatches) {
            sessionProblem = "登录信息与会话不符 (tl-uid or tl-username does not match the session)";
        } else {
            // These are set together, after all checks have passed, so a handler that finds a
            // session also has its account.
            call.session = session;
            call.account = account;
            call.sessionId = headerSession;
        }
    }
    if (route->second.session == SessionNeed::Required && !call.session) {
        log(request.method + " " + path + " -> refused: " + sessionProblem);
        sendJson(response, refusal(1, kNoSession, sessionProblem));
        return;
    }

    Json::Value reply = route->second.handler(*this, call, response);
    if (reply.isNull()) return;  // the handler wrote the response itself (a picture)
    log(request.method + " " + path + " -> ret " + reply["ret"].asString() +
        (reply["msg"].asString().empty() ? std::string() : " " + reply["msg"].asString()));
    sendJson(response, reply);
}

// Empty options are filled in here, before start() reads them: the salt from the build settings,
// the two paths from the program's folder.
DevService::DevService(DevServiceOptions options) : m_impl(std::make_unique<Impl>()) {
    m_impl->options = std::move(options);
    if (m_impl->options.salt.empty()) m_impl->options.salt = build::kSigningSalt;
    if (m_impl->options.dataDir.empty()) m_impl->options.dataDir = defaultDataDir();
    if (m_impl->options.dbPath.empty()) m_impl->options.dbPath = defaultDbPath();
}

// The server thread works on Impl by reference, so it must have ended before m_impl is destroyed.
DevService::~DevService() { stop(); }

// The order matters: the port is bound before the data is loaded, because the data needs the base
// URL, and listening begins last. On failure the reason goes to *error, so error must point to a
// string.
bool DevService::start(std::string* error) {
    Impl& impl = *m_impl;
    std::string problem;
    if (!impl.store.open(impl.options.dbPath, &problem)) {
        *error = "cannot open the database " + impl.options.dbPath + ": " + problem;
        return false;
    }
    impl.codeKey = randomHex(16);

    auto handler = [&impl](const httplib::Request& request, httplib::Response& response) {
        impl.dispatch(request, response);
    };
    // Patterns that match every path leave routing to dispatch, so unknown paths and wrong methods
    // get this service's own JSON replies.
    impl.server.Get(".*", handler);
    impl.server.Post(".*", handler);
    impl.server.Put(".*", handler);
    impl.server.Delete(".*", handler);
    impl.server.Patch(".*", handler);
    impl.server.Options(".*", handler);
    impl.server.set_payload_max_length(kMaxBodyBytes);
    // An exception from a handler becomes a plain JSON 500; its text is not passed on to the
    // client.
    impl.server.set_exception_handler([&impl](const httplib::Request& request, httplib::Response& response,
                                              std::exception_ptr) {
        impl.log(request.method + " " + request.path + " -> internal error");
        sendJson(response, refusal(1, 500, "服务内部错误 (internal error)"), 500);
    });
    impl.server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        // The library calls this for error statuses in general, including the 404 and 405 replies
        // written by handleApi. A body that is already there is kept.
        if (!response.body.empty()) return;
        if (response.status == 413)
            sendJson(response, refusal(1, 413, "请求体过大 (body larger than 1 MiB)"), 413);
        else
            sendJson(response, refusal(1, response.status, "请求无效 (bad request)"), response.status);
    });

    if (impl.options.port == 0) {
        impl.port = impl.server.bind_to_any_port(impl.options.host);
    } else {
        // bind_to_port reports only success or failure, so a failure is turned into -1 to share
        // the check below with the any-port case.
        impl.port = impl.server.bind_to_port(impl.options.host, impl.options.port) ? impl.options.port : -1;
    }
    if (impl.port <= 0) {
        *error = "cannot listen on " + impl.options.host + ":" + std::to_string(impl.options.port);
        return false;
    }
    impl.baseUrl = "http://" + impl.options.host + ":" + std::to_string(impl.port);
    bool loaded = false;
    try {
        // Each later step runs only if the one before it succeeded, so problem describes the first
        // failure.
        loaded = impl.data.load(impl.options.dataDir, impl.baseUrl, &problem);
        if (loaded && !impl.options.signingKeyFile.empty())
            loaded = impl.data.useSigningKey(impl.options.signingKeyFile, &problem);
        if (loaded && !impl.options.packageFile.empty())
            loaded = impl.data.usePackage(impl.options.packageFile, impl.options.packageVersion, &problem);
    } catch (const std::exception& e) {  // a member of the wrong JSON type in a data file
        problem = e.what();
    }
    if (!loaded) {
        *error = "cannot load the data folder " + impl.options.dataDir + ": " + problem;
        impl.server.stop();
        return false;
    }
    // Routes and demo accounts are in place before the thread starts to accept, so no request
    // meets a half-filled route table.
    installApiRoutes(impl);
    impl.seedDemoAccounts();
    impl.serverThread = std::thread([&impl] { impl.server.listen_after_bind(); });
    // A stop() before the loop runs would be lost and the thread would never end.
    for (int i = 0; i < 5000 && !impl.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void DevService::stop() {
    if (!m_impl) return;
    // Stopping makes listen_after_bind return, so it must come before the join. A service that
    // never started, or was stopped before, has no thread to join.
    m_impl->server.stop();
    if (m_impl->serverThread.joinable()) m_impl->serverThread.join();
}

// With port 0 in the options, the real port and the base URL are known only after a successful
// start().
int DevService::port() const { return m_impl->port; }
std::string DevService::baseUrl() const { return m_impl->baseUrl; }
ServiceStore& DevService::store() { return m_impl->store; }
const ServiceData& DevService::data() const { return m_impl->data; }

}  // namespace norvela::devservice
