/*
 * Sends the client's requests to the service and turns reply texts into plain structs. The
 * blocking calls return the reply text for a matching reader, some after repeating the request
 * through withRetry, while checkTerminalCount reads its own reply. Most start functions fill a
 * RequestTask and hand it to the request worker; the usage records go to a background thread
 * instead. Readers with a parsed flag leave their struct at its defaults when the reply is no JSON
 * object, so test parsed before relying on the values. The session id links the calls:
 * requestSignIn stores it in ClientState, and later requests read it from there.
 */
#include "service/endpoints.h"

#include "app/client_state.h"
#include "app/debug_log.h"
#include "common/scramble.h"
#include "common/text_codec.h"
#include "service/http_transport.h"
#include "service/request_signing.h"

#include <functional>
#include <thread>

namespace norvela {
namespace {

// Returns the last reply, whether or not it was long enough. The stop flag is looked at after a
// call, so a policy with at least one attempt sends one request even when transfers are already
// stopped.
std::string withRetry(const RetryPolicy& policy, const std::function<std::string()>& call) {
    std::string reply;
    for (int attempt = 1; attempt <= policy.attempts; ++attempt) {
        reply = call();
        // With retryWhileAtMost 5, a reply of 5 bytes is tried again and one of 6 is accepted;
        // with 0, a single byte is enough.
        if (reply.size() > policy.retryWhileAtMost || transfersStopped()) break;
        // No pause follows the final attempt: 10 attempts at 200 ms sleep at most 9 times, 1.8 s
        // on top of the requests themselves.
        if (attempt < policy.attempts && policy.pause.count() > 0) std::this_thread::sleep_for(policy.pause);
    }
    return reply;
}

std::string postCommon(std::u16string_view path, const RequestParams& params) {
    return PostWithCommonHeaders(std::u16string_view(endpointUrl(path)), params);
}

std::string postFields(std::u16string_view path, const RequestParams& params = {}) {
    return PostWithHeaderFields(endpointUrl(path), params);
}

std::u16string sessionWide() { return ansiToWide(ClientState::instance().sessionIdCopy()); }

void start(RequestTask task) { startRequest(std::make_unique<RequestTask>(std::move(task))); }

// Sets only what the main window tasks have in common. Callers add params, mode or tag2 before
// start(), which moves the task away.
RequestTask mainWindowTask(std::u16string path, std::int32_t message, std::string label) {
    RequestTask task;
    task.target = RequestTarget::MainWindow;
    task.message = message;
    task.path = std::move(path);
    task.label = std::move(label);
    return task;
}

// Converted once, on the first call, and then shared by the jump, registration page and feedback
// tasks, which each take a copy.
const std::string& jumpLabel() {
    static const std::string label = utf8ToAnsi("跳转接口");
    return label;
}

}  // namespace

// ---------------------------------------------------------------- direct calls

std::string requestSignIn(std::u16string_view account, std::u16string_view password) {
    const RequestParams params{{u"version", u"28"},
                               {u"platform", u"pc"},
                               {u"username", std::u16string(account)},
                               {u"password", std::u16string(password)}};
    // params outlives the loop, so the lambda can hold it by reference and each attempt sends the
    // same fields. Only an empty reply is repeated; a refusal from the service has text and ends
    // the loop.
    const std::string reply = withRetry(kSignInRetry, [&] { return postCommon(u"/hang/login/index", params); });
    const SignInReply read = readSignInReply(reply);
    // A failed sign-in leaves the stored session id as it was. The id is kept in the ANSI code
    // page, as the reader returns it, which is why sessionWide() converts from ANSI.
    if (read.succeeded) ClientState::instance().setSessionId(read.sessionId);
    return reply;
}

// Sent once, without withRetry, so an unanswered request does not hold up the exit with further
// attempts.
std::string requestSignOutAtExit() {
    auto& state = ClientState::instance();
    return postCommon(u"/hang/server/login_out", {{u"username", state.accountName}, {u"session_id", sessionWide()}});
}

std::string requestAccountCheck() {
    // The session id is scrambled while still narrow and widened afterwards. The token is built
    // before the retries, so a session change between attempts does not alter it.
    const RequestParams params{{u"token", ansiToWide(scrambleText(ClientState::instance().sessionIdCopy()))}};
    return withRetry(kAccountCheckRetry,
                     [&] { return postCommon(u"/index.php/api/account/chk_account_enable", params); });
}

std::string requestSmsCode(std::u16string_view phone, std::u16string_view pictureCode, std::u16string_view clientId) {
    return postFields(u"/hang/api/get_code", {{u"num", std::u16string(phone)},
                                              {u"verify", std::u16string(pictureCode)},
                                              {u"code", u""},
                                              {u"client_id", std::u16string(clientId)},
                                              {u"verify_id", u"1"}});
}

std::optional<std::vector<std::uint8_t>> requestPictureCode() {
    return GetRaw(endpointUrl(u"/hang/api/verify?verify_id=1"));
}

std::string requestRegistration(std::u16string_view password, std::u16string_view phone,
                                std::u16string_view phoneCode, std::u16string_view pictureCode) {
    const RequestParams params{{u"password", std::u16string(password)},
                               {u"phone", std::u16string(phone)},
                               {u"phone_code", std::u16string(phoneCode)},
                               {u"verify", std::u16string(pictureCode)}};
    return withRetry(kRegistrationRetry, [&] { return postCommon(u"/hang/login/reg", params); });
}

std::string requestInitial() { return postFields(u"/hang/newpc/initial"); }
std::string requestVersion() { return postFields(u"/hang/newpc/version"); }
std::string requestAdverts() { return postFields(u"/hang/newpc/advert"); }
std::string requestBannerPictureInfo() { return postFields(u"/hang/index/get_pic"); }
std::string requestProgramCatalogue() { return postFields(u"/hang/newpc/yx_exe"); }

std::string requestLineList(int lineType) {
    // Any value other than 2 or 3 takes the plain path, so 0 and 7 both ask for "online".
    const std::u16string path = lineType == 2   ? u"/hang/newpc/online2"
                                : lineType == 3 ? u"/hang/newpc/online3"
                                                : u"/hang/newpc/online";
    return withRetry(kLineListRetry, [&] { return postFields(path); });
}

std::string requestNotices() { return postCommon(u"/hang/newpc/notice", {}); }

std::string requestMarkNoticeRead(std::int64_t id) {
    // std::to_string yields only ASCII digits and perhaps a minus, so widening character by
    // character is exact: 42 becomes u"42". The same step serves checkTerminalCount.
    const std::string decimal = std::to_string(id);
    return postCommon(u"/hang/newpc/update_notice", {{u"id", std::u16string(decimal.begin(), decimal.end())}});
}

std::string sendUsageRecords(std::string_view recordJson) {
    return sendUsageRecordsAs(currentHeaderInputs(), recordJson);
}

// Takes the user from identity instead of the current state, so records can still be sent for a
// user who has signed out since. The URL is narrowed because this request is built from narrow
// strings throughout.
std::string sendUsageRecordsAs(const HeaderInputs& identity, std::string_view recordJson) {
    const std::string url = wideToAnsi(endpointUrl(u"/hang/newpc/record"));
    return PostWithHeaderInputs(identity, url, NarrowRequestParams{{"record", std::string(recordJson)}});
}

TerminalCheck readTerminalCheck(std::string_view reply) {
    TerminalCheck check;
    // Stored before parsing, so the caller still has the text when the reply turns out to be
    // unreadable.
    check.reply = std::string(reply);
    const auto root = parseJson(reply);
    if (!root || !root->isObject()) return check;
    // numberOf reads a missing ret as 0, the success value, hence the null tests: {"code":1} alone
    // is refused, while {"ret":0,"code":1} is allowed. Texts count like numbers, so "0" and "1"
    // pass as well.
    check.allowed = numberOf(memberOf(*root, "ret")) == 0 && numberOf(memberOf(*root, "code")) == 1 &&
                    !memberOf(*root, "ret").isNull() && !memberOf(*root, "code").isNull();
    check.allNum = numberOf(memberOf(memberOf(*root, "ret_data"), "allnum"));
    // localnum is taken from the top level of the reply, whereas allnum sits inside ret_data.
    check.localNum = numberOf(memberOf(*root, "localnum"));
    return check;
}

TerminalCheck checkTerminalCount(std::int64_t count) {
    const std::string decimal = std::to_string(count);
    const RequestParams params{{u"num", std::u16string(decimal.begin(), decimal.end())}};
    const std::string reply =
        withRetry(kTerminalCheckRetry, [&] { return postCommon(u"/hang/newpc/check_terminal_redis", params); });
    // Replies under 10 bytes, including an empty one after the last attempt, are logged. An empty
    // one then reads as not allowed with both counts 0.
    if (reply.size() < 10) writeDebugLog("------check  ----- ret  " + reply);
    return readTerminalCheck(reply);
}

// ---------------------------------------------------------------- worker calls

void startJumpUrl(std::u16string_view action) {
    RequestTask task = mainWindowTask(u"hang/login/jump_url", kMsgJumpUrl, jumpLabel());
    task.params[u"action"] = std::u16string(action);
    start(std::move(task));
}

// Uses the same message number and label as startJumpUrl, so the window receives both kinds of
// answer under kMsgJumpUrl.
void startRegisterPage() {
    RequestTask task = mainWindowTask(u"hang/login/reg", kMsgJumpUrl, jumpLabel());
    task.params[u"action"] = u"register";
    start(std::move(task));
}

// Puts no user name or session id into the task's parameters, unlike requestSignOutAtExit.
void startSignOut() {
    RequestTask task = mainWindowTask(u"hang/server/login_out", kMsgSignOutBack, utf8ToAnsi("退出接口"));
    task.tag2 = 1;
    start(std::move(task));
}

void startUserInfo(std::int32_t message) { start(mainWindowTask(u"/hang/newpc/user_info", message, "")); }

void startHeartbeat() { start(mainWindowTask(u"hang/newpc/terminal_ping_redis", kMsgHeartbeat, "")); }

// Built by hand because mainWindowTask would direct the answer to the main window; here the target
// is None and the message 0.
void startFeedback(std::map<std::u16string, std::u16string> params) {
    RequestTask task;
    task.target = RequestTarget::None;
    task.message = 0;
    task.path = u"/hang/newpc/feedback";
    task.label = jumpLabel();
    task.params = std::move(params);
    start(std::move(task));
}

void startUsageRecordsSend(std::string recordJson) {
    // The identity is taken here, on the flushing thread: the sign-out clears the session
    // a moment after its flush, before the worker may have built its request.
    if (!runInBackground([identity = currentHeaderInputs(), json = std::move(recordJson)] {
            // The closure owns both the identity and the JSON text, so nothing here refers to the
            // caller's data after startUsageRecordsSend returns. The reply is dropped.
            sendUsageRecordsAs(identity, json);
        }))
        writeDebugLog("usage record: no thread for the flush, records dropped");
}

// The given address goes into the task's path unchanged, without a fixed endpoint in front.
void startBannerPictureDownload(std::u16string_view url) {
    RequestTask task = mainWindowTask(std::u16string(url), kMsgGetStreamInfo, "");
    task.mode = RequestMode::Byte;
    start(std::move(task));
}

// ---------------------------------------------------------------- readers

SignInReply readSignInReply(std::string_view reply, ReplyEncoding encoding) {
    // The fields are filled whether or not the service reported success, so a refused sign-in
    // still carries its msg and codeText. Check succeeded before using sessionId or info.
    SignInReply out;
    const auto r = parseApiResponse(reply, encoding);
    if (!r) return out;
    out.parsed = true;
    out.succeeded = r->succeeded();
    out.retText = textOf(r->ret, encoding);
    out.codeText = r->codeText();
    out.msg = r->msg;
    out.sessionId = r->dataText("session_id");
    // Refers into r, which therefore has to live until the last info field is read. Without an
    // "info" object this is null and the fields below become "" or 0.
    const Json::Value& info = memberOf(r->retData, "info");
    auto text = [&](const char* name) { return textOf(memberOf(info, name), encoding); };
    out.info.id = text("id");
    out.info.username = text("username");
    // "vip_time" and "viptime" are separate members: the first is kept as text, the second read as
    // a number.
    out.info.vipTimeText = text("vip_time");
    out.info.vipTime = numberOf(memberOf(info, "viptime"));
    out.info.curTime = numberOf(memberOf(info, "curtime"));
    out.info.expireTimeFormatDay = text("expire_time_format_day");
    out.info.lastTime = text("last_time");
    out.info.lastTimeType = text("last_time_type");
    out.info.routeSn = text("route_sn");
    out.info.num = numberOf(memberOf(info, "num"));
    return out;
}

// ret is 0 both for a usable account and when nothing could be parsed; parsed tells the two apart.
AccountCheckReply readAccountCheckReply(std::string_view reply) {
    AccountCheckReply out;
    const auto r = parseApiResponse(reply);
    if (!r) return out;
    out.parsed = true;
    out.ret = r->retNumber();
    out.code = r->codeText();
    return out;
}

VersionReply readVersionReply(std::string_view reply) {
    VersionReply out;
    const auto r = parseApiResponse(reply);
    if (!r) return out;
    out.parsed = true;
    out.retOk = r->succeeded();
    // Independent of retOk: a reply can have code 1 and still fail on ret, so callers need both
    // flags. Code may be the number 1 or the text "1".
    out.newerVersion = r->codeNumber() == 1;
    out.forced = numberOf(memberOf(r->retData, "force_flag")) == 1;
    out.downUrl = r->dataText("down_url");
    out.version = r->dataText("version");
    // Kept as text whichever way it is sent: the number 1048576 and the text "1048576" give the
    // same string. Nothing about the package is checked here.
    out.size = r->dataText("size");
    out.sha256 = r->dataText("sha256");
    out.signature = r->dataText("signature");
    return out;
}

InitialReply readInitialReply(std::string_view reply) {
    InitialReply out;
    const auto r = parseApiResponse(reply);
    if (!r) return out;
    out.parsed = true;
    out.retOk = r->succeeded();
    const Json::Value& fuli = memberOf(r->retData, "fuli");
    // Iterating a JSON object would walk its member values, so only a real array is accepted;
    // anything else leaves the list empty. An array element that is not an object still adds an
    // entry, with empty name and url.
    if (fuli.isArray())
        for (const auto& item : fuli)
            out.fuli.push_back({textOf(memberOf(item, "name")), textOf(memberOf(item, "url"))});
    const Json::Value& urls = memberOf(r->retData, "urls");
    out.payUrl = textOf(memberOf(urls, "pc_pay_url"));
    out.ucenterUrl = textOf(memberOf(urls, "ucenter_url"));
    const Json::Value& kefu = memberOf(r->retData, "kefu");
    out.kefuQq = textOf(memberOf(kefu, "qq"));
    out.kefuPhone = textOf(memberOf(kefu, "phone"));
    out.kefuQqLink = textOf(memberOf(kefu, "qq_link"));
    out.kefuQrUrl = textOf(memberOf(kefu, "qr_url"));
    const Json::Value& categories = memberOf(r->retData, "category");
    // The id may come as a number or as text; "3" and 3 both give 3.
    if (categories.isArray())
        for (const auto& item : categories)
            out.categories.push_back({numberOf(memberOf(item, "id")), textOf(memberOf(item, "name"))});
    return out;
}

AdvertReply readAdvertReply(std::string_view reply) {
    AdvertReply out;
    const auto r = parseApiResponse(reply);
    if (!r) return out;
    out.parsed = true;
    out.retOk = r->succeeded();
    // Here ret_data is itself the list, not an object holding one.
    if (r->retData.isArray())
        for (const auto& item : r->retData)
            out.adverts.push_back({textOf(memberOf(item, "url")), textOf(memberOf(item, "img_url"))});
    return out;
}

std::optional<std::string> readBannerPictureUrl(std::string_view reply) {
    const auto r = parseApiResponse(reply);
    // Stricter than succeeded(): ret must be a JSON number, so the text "0" gives nothing here.
    // The type test also rejects a missing ret, which retNumber() would read as 0. An empty text
    // in ret_data still counts as a result and returns "".
    if (!r || !r->ret.isIntegral() || r->retNumber() != 0 || !r->retData.isString()) return std::nullopt;
    return textOf(r->retData);
}

ProgramCatalogueReply readProgramCatalogueReply(std::string_view reply) {
    ProgramCatalogueReply out;
    const auto r = parseApiResponse(reply);
    if (!r) return out;
    out.parsed = true;
    out.retOk = r->succeeded();
    // getMemberNames may not be called on an array or a plain value, so other types end here with
    // no groups.
    if (!r->retData.isObject()) return out;
    for (const auto& groupName : r->retData.getMemberNames()) {  // ascending order
        ProgramGroup group;
        // Member names do not pass through textOf, so they are converted by hand. The lookup below
        // needs the name as it stands in the JSON; the converted one could miss it.
        group.name = utf8ToAnsi(groupName);
        const Json::Value& list = memberOf(r->retData, groupName.c_str());
        if (list.isArray()) {
            for (const auto& item : list) {
                // Unlike the lists in readInitialReply, elements that are not objects are skipped
                // and add no blank record.
                if (!item.isObject()) continue;
                ProgramRecord program;
                program.name = textOf(memberOf(item, "name"));
                program.type = numberOf(memberOf(item, "type"));
                // Both name lists may be sent as an array or as one text: "a.exe" and ["a.exe"]
                // give the same single entry.
                program.trueNames = textListOf(memberOf(item, "true_name"));
                program.exeNames = textListOf(memberOf(item, "exe_name"));
                group.programs.push_back(std::move(program));
            }
        }
        // Added even when its value was not an array, so such a group appears with no programs.
        out.groups.push_back(std::move(group));
    }
    return out;
}

// Hands back the whole envelope; the caller walks retData itself and should pass the envelope's
// encoding to textOf.
std::optional<ApiResponse> readLineListReply(std::string_view reply) { return parseApiResponse(reply); }

// Uses parseJson directly, so a reply whose top level is an array is accepted too. Its texts are
// still UTF-8 and need textOf before they are used as ANSI.
std::optional<Json::Value> readNoticesReply(std::string_view reply) { return parseJson(reply); }

std::optional<ApiResponse> readSmsCodeReply(std::string_view reply) { return parseApiResponse(reply); }

std::optional<ApiResponse> readRegistrationReply(std::string_view reply) { return parseApiResponse(reply); }

// The encoding must match where the reply came from: converting text that is already ANSI a second
// time would garble its non-ASCII characters.
JumpUrlReply readJumpUrlReply(std::string_view reply, ReplyEncoding encoding) {
    JumpUrlReply out;
    const auto r = parseApiResponse(reply, encoding);
    if (!r) return out;
    out.parsed = true;
    out.succeeded = r->succeeded();
    out.url = r->dataText("url");
    out.msg = r->msg;
    return out;
}

// Reads a subset of the "info" members that readSignInReply reads, and here too they are filled
// regardless of succeeded.
UserInfoReply readUserInfoReply(std::string_view reply, ReplyEncoding encoding) {
    UserInfoReply out;
    const auto r = parseApiResponse(reply, encoding);
    if (!r) return out;
    out.parsed = true;
    out.succeeded = r->succeeded();
    out.msg = r->msg;
    const Json::Value& info = memberOf(r->retData, "info");
    out.vipTimeText = textOf(memberOf(info, "vip_time"), encoding);
    out.id = textOf(memberOf(info, "id"), encoding);
    out.vipTime = numberOf(memberOf(info, "viptime"));
    out.curTime = numberOf(memberOf(info, "curtime"));
    out.num = numberOf(memberOf(info, "num"));
    return out;
}

// ret is not looked at, so parsed says only that a JSON object arrived; an allNum of 0 can also
// mean that the member was absent.
HeartbeatReply readHeartbeatReply(std::string_view reply, ReplyEncoding encoding) {
    HeartbeatReply out;
    const auto r = parseApiResponse(reply, encoding);
    if (!r) return out;
    out.parsed = true;
    out.allNum = numberOf(memberOf(r->retData, "allnum"));
    return out;
}

}  // namespace norvela
