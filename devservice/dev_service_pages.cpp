// What a browser or the client's web view asks for without the signed headers: the address
// file, pictures, the update package and the web pages (the pay page among them).
#include "devservice/dev_service_impl.h"

namespace norvela::devservice {
namespace {

// Answers requests that arrive without signed headers by matching the path against fixed names and
// prefixes. Static files, the update package and the page templates come from data held in memory;
// update reports and payments are POST only and go to the store. A payment takes its session from
// the form and extends that session's account. A page shows account values when its address
// carries a live session and is still served, with blanks, when it does not. The path tests run
// top to bottom, and a path that none of them claims goes back to the caller unanswered.
std::string contentTypeOf(const std::string& name) {
    auto ends = [&](const char* suffix) {
        const std::string s(suffix);
        // The size test comes first because the subtraction is unsigned: for "a" and ".js", 1 - 3
        // would wrap to a huge offset and compare would throw. Matching is case-sensitive, so
        // "x.PNG" gets the generic type.
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".png")) return "image/png";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "application/javascript; charset=utf-8";
    if (ends(".html")) return "text/html; charset=utf-8";
    return "application/octet-stream";
}

void sendText(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

// Returns true once the response is filled in, refusals included; false leaves it untouched for
// the caller.
bool DevService::Impl::handlePublic(const std::string& path, const httplib::Request& request,
                                    httplib::Response& response) {
    const bool isGet = request.method == "GET" || request.method == "HEAD";
    if (path == "/address.txt") {
        // The comma operator sends the refusal and then yields true, so a refused request still
        // counts as handled.
        if (!isGet) return sendText(response, 405, "use GET\n"), true;
        response.set_content(baseUrl, "text/plain; charset=utf-8");
        return true;
    }
    if (path.rfind("/static/", 0) == 0) {
        // Looked up by exact name among the loaded files, so no path reaches the disk.
        auto file = data.staticFiles.find(path.substr(8));
        // An unknown name gives 404 whatever the method; 405 is kept for files that exist.
        if (file == data.staticFiles.end()) return sendText(response, 404, "no such file\n"), true;
        if (!isGet) return sendText(response, 405, "use GET\n"), true;
        response.set_content(file->second, contentTypeOf(file->first));
        return true;
    }
    if (path.rfind("/download/", 0) == 0) {
        if (path.substr(10) != data.packageName) return sendText(response, 404, "no such file\n"), true;
        if (!isGet) return sendText(response, 405, "use GET\n"), true;
        response.set_header("X-Checksum-Sha256", data.packageSha256);
        response.set_content(data.packageBytes, "application/octet-stream");
        return true;
    }
    if (path == "/hang/newpc/update_report") {
        // The updater has no session and no signing key: it reports what happened, nothing
        // more, and every field is bounded and checked before it is stored.
        if (request.method != "POST") return sendText(response, 405, "use POST\n"), true;
        auto form = parseFormBody(request.body);
        auto field = [&](const char* name) {
            // A body that does not parse and a field that is absent both read as empty text, which
            // the version and result tests below refuse. Only "detail" may be empty.
            const std::string* v = form ? findField(*form, name) : nullptr;
            return v ? *v : std::string();
        };
        UpdateReportRow row{field("from_version"), field("to_version"), field("result"), field("detail")};
        auto isVersion = [](const std::string& v) {
            // "1.4.2" passes, "v1.4" does not. These texts also go into the log, and the
            // digits-and-dots rule keeps line breaks out of it.
            return !v.empty() && v.size() <= 32 && v.find_first_not_of("0123456789.") == std::string::npos;
        };
        if (!isVersion(row.fromVersion) || !isVersion(row.toVersion) || (row.result != "ok" && row.result != "failed") ||
            row.detail.size() > 1000)
            return sendJson(response, refusal(1, kBadRequest, "bad update report")), true;
        if (!store.addUpdateReport(row, now())) return sendJson(response, refusal(1, 500, "cannot store")), true;
        log("update report: " + row.fromVersion + " -> " + row.toVersion + " " + row.result);
        sendJson(response, refusal(0, 0, "ok"));
        return true;
    }
    // Must stay ahead of the general "/pages/" branch, which would look for a page named
    // "pay/confirm".
    if (path == "/pages/pay/confirm") {
        if (request.method != "POST") return sendText(response, 405, "use POST\n"), true;
        auto form = parseFormBody(request.body);
        const std::string* sessionId = form ? findField(*form, "session_id") : nullptr;
        const std::string* planId = form ? findField(*form, "plan") : nullptr;
        // One clock reading serves the session check, the extension and the date in the reply, so
        // they agree.
        const std::int64_t at = now();
        auto session = sessionId ? store.liveSession(*sessionId, at) : std::nullopt;
        if (!session) return sendJson(response, refusal(1, kNoSession, "登录已失效，请在客户端重新登录")), true;
        const PayPlan* plan = nullptr;
        for (const PayPlan& p : data.payPlans)
            if (planId && p.id == *planId) plan = &p;
        if (!plan) return sendJson(response, refusal(1, kBadRequest, "未知的套餐")), true;
        // The store takes seconds: a 30-day plan adds 30 * 86400 = 2592000.
        if (!store.extendMembership(session->accountId, plan->days * 86400, at))
            return sendJson(response, refusal(1, 500, "充值失败，请稍后再试")), true;
        // Read after the extension, so "vip_time" reports the new end date. If the account cannot
        // be read, the payment still counts and the reply just lacks the date.
        auto account = store.accountById(session->accountId);
        log("payment: account " + (account ? account->username : std::string("?")) + " bought " + plan->name);
        Json::Value reply = refusal(0, 0, "支付成功");
        if (account) reply["ret_data"]["vip_time"] = chinaDate(account->vipTimeAt(at));
        sendJson(response, reply);
        return true;
    }
    if (path.rfind("/pages/", 0) != 0) return false;

    std::string name = path.substr(7);
    // "pay.html" and "pay" name the same page. A bare ".html" is exactly five characters and stays
    // as it is.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".html") == 0) name.resize(name.size() - 5);
    auto page = data.pages.find(name);
    // "layout" is refused after the suffix is cut, so "layout.html" is refused too.
    if (page == data.pages.end() || name == "layout") return sendText(response, 404, "no such page\n"), true;
    if (!isGet) return sendText(response, 405, "use GET\n"), true;

    // Pages that show the account take the session from the address, as the client opens them:
    // "session_id" from the pay and user-centre addresses, "token" from an advert link.
    std::string sessionId = request.get_param_value("session_id");
    if (sessionId.empty()) sessionId = request.get_param_value("token");
    // Every value has a default, so a visitor without a live session gets a signed-out page and
    // the id from the address is not echoed.
    std::map<std::string, std::string> values = {{"session_id", ""}, {"username", ""}, {"vip_time", ""},
                                                 {"signed_in", "false"}, {"plans", ""}, {"num", ""}};
    const std::int64_t at = now();
    if (auto session = store.liveSession(sessionId, at)) {
        if (auto account = store.accountById(session->accountId)) {
            values["session_id"] = sessionId;  // a live id: hexadecimal only
            values["username"] = htmlEscape(account->username);
            values["vip_time"] = account->neverBought() ? "暂未购买" : chinaDate(account->vipTimeAt(at));
            values["num"] = std::to_string(account->purchased);
            values["signed_in"] = "true";
        }
    }
    // The button carries the plan id, the value that the payment branch looks up under "plan".
    for (const PayPlan& p : data.payPlans)
        values["plans"] += "<button class=\"plan\" data-plan=\"" + htmlEscape(p.id) + "\">" + htmlEscape(p.name) +
                           "<span>" + htmlEscape(p.price) + "</span></button>\n";
    // The page can hold a session id and account details, so no cache may keep it.
    response.set_header("Cache-Control", "no-store");
    response.set_content(fillTemplate(page->second, values), "text/html; charset=utf-8");
    return true;
}

}  // namespace norvela::devservice
