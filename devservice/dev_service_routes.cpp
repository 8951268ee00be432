// The API endpoints: sign-in and sign-out, registration with picture and SMS codes, the account
// check, start-up content, line lists, notices, the process-count check, heartbeat, usage
// records, web-page addresses and feedback.
#include "common/md5.h"
#include "common/scramble.h"
#include "common/text_codec.h"
#include "devservice/dev_service_impl.h"
#include "devservice/password_hash.h"
#include "devservice/picture_code.h"

#include <charconv>
#include <random>
#include <regex>

namespace norvela::devservice {
namespace {

// Each handler receives an ApiCall whose headers and session are already checked, reads its form
// fields, works on the store or the loaded data, and returns the JSON reply. Handlers that write
// the response body themselves return a null value instead. Sign-in creates the session that the
// signed-in routes rely on. Registration spans three calls, picture code, SMS code, then the form,
// joined by the hash of one cookie under which the store keeps their state. The table at the end
// ties each path to its method, its session need and its handler.
constexpr int kMaxCodeFailures = 5;
// The limit is inclusive: a code sent at second 1000 is accepted at 1300 and refused at 1301.
constexpr std::int64_t kSmsValidSeconds = 300;
// Applies to a repeat for the same number: after a code sent at second 1000, a request at 1059 is
// refused and one at 1060 passes.
constexpr std::int64_t kSmsResendSeconds = 60;
constexpr int kMaxProcessCount = 1000;
// Per request. The daily quota is separate: 5000 records a day is five full requests.
constexpr std::size_t kMaxRecords = 1000;
// Bytes, not characters, for content and game name together. Common Chinese characters take three
// bytes in UTF-8, so this is about 3333 of them.
constexpr std::size_t kMaxFeedbackBytes = 10000;

// "ret_data" starts as an empty object, so callers can add members directly and a reply with
// nothing to add still has the key.
Json::Value success(const std::string& message) {
    Json::Value reply(Json::objectValue);
    reply["ret"] = 0;
    reply["code"] = 0;
    reply["msg"] = message;
    reply["ret_data"] = Json::Value(Json::objectValue);
    return reply;
}

// "code" may be a number or a text, since some endpoints answer with words such as "timeout"; it
// is 0 when the caller has nothing more exact to say.
Json::Value failure(const std::string& message, const Json::Value& code = 0) { return refusal(1, code, message); }

// The whole text must be one decimal integer. "12" and "-3" parse; "", " 12", "+12" and "12x" do
// not, nor does a number too large for 64 bits. The pointer test is what rejects trailing
// characters, because from_chars stops at them without an error.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isPhoneNumber(const std::string& text) {
    // Static, so the pattern is compiled once, on the first call, and not for each request.
    static const std::regex pattern("^1[0-9]{10}$");
    return std::regex_match(text, pattern);
}

// Decides whether text needs converting from the client's code page. The high bits of a lead byte
// tell how many continuation bytes follow: 0xE4 >> 4 is 14, so two more are expected, each
// starting with the bits 10.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // Rejects a stray continuation byte and a sequence cut off by the end: a three-byte lead
        // with only two bytes left gives 2 <= 2. The loop below may then index without a bounds
        // test.
        if (extra < 0 || text.size() - i <= static_cast<std::size_t>(extra)) return false;
        for (int k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) >> 6) != 2) return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// Counts the bytes that are not continuation bytes, one per character: "密码ab" is 8 bytes but 4
// characters.
std::size_t characterCount(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The key under which the store keeps a registration. All three registration handlers must build
// it here, or they would not find each other's state.
std::string registrationCookieHash(const std::string& cookie) { return md5Hex("registration-cookie:" + cookie); }

bool isCookieId(const std::string& text) { return isDeviceId(text); }

// The end time itself is already outside the membership: an end equal to now is inactive.
bool membershipActive(const Account& account, std::int64_t now) { return account.vipTimeAt(now) > now; }

// --- sign-in and sign-out -------------------------------------------------------------------

Json::Value signIn(DevService::Impl& impl, ApiCall& call, httplib::Response&) {
    const std::string username = call.field("username");
    const std::string password = call.field("password");
    if (username.empty()) return failure("请输入账号");
    if (password.empty()) return failure("请输入密码");
    // Guessing is slowed per account and per client (device and address); the wait is
    // told before any password is looked at.
    const std::string client = call.deviceId() + "@" + call.request.remote_addr;
    if (const auto wait = impl.signInThrottle.waitSeconds(username, client, call.now); wait > 0)
        return failure("登录失败次数过多，请 " + std::to_string(wait) + " 秒后再试");
    auto account = impl.store.checkPassword(username, password);
    if (!account) {
        impl.signInThrottle.failed(username, client, call.now);
        return failure("账号或密码错误");
    }
    // Comes after the password check has passed, and clears by account name, while a failure is
    // recorded against both the name and the client.
    impl.signInThrottle.succeeded(username);
    const std::string sessionId = impl.store.createSession(account->id, call.deviceId(), call.now);
    if (sessionId.empty()) return failure("登录失败，请稍后再试");
    // The account was read before this write and must not be read again for the reply, or
    // "last_time" would show the present sign-in.
    impl.store.setLastLogin(account->id, call.now);
    // A new sign-in restarts the client's engine: what this device ran before is gone.
    impl.store.clearTerminal(account->id, call.deviceId());

    // Built by hand because a good sign-in answers with code 1, where success() would give 0.
    Json::Value reply(Json::objectValue);
    reply["ret"] = 0;
    reply["code"] = 1;
    reply["msg"] = "登录成功";
    reply["ret_data"]["session_id"] = sessionId;
    reply["ret_data"]["info"] = impl.accountInfo(*account, call.now);  // last_time: the sign-in before this one
    return reply;
}

Json::Value signOut(DevService::Impl& impl, ApiCall& call, httplib::Response&) {
    // The name is optional. When sent, it may be UTF-8 or the client's code page 936, so the
    // request is refused only if neither reading matches the session's account.
    if (call.hasField("username") && call.field("username") != call.account->username &&
        cp936ToUtf8(call.field("username")) != call.account->username)
        return failure("账号与会话不符 (username does not match the session)", kNoSession);
    impl.store.endSession(call.sessionId);
    impl.store.clearTerminal(call.account->id, call.deviceId());
    return success("已退出登录");
}

Json::Value checkAccountEnabled(DevService::Impl& impl, ApiCall& call, httplib::Response&) {
    // The route asks for no session, so this handler does the check itself: the token is the
    // scrambled session id, and the session must belong to the device named in the signed headers.
    const std::string sessionId = unscrambleText(call.field("token"));
    auto session = impl.store.liveSession(sessionId, call.now);
    if (!session || session->deviceId != call.deviceId()) return failure("登录超时，请重新登录", "timeout");
    auto account = impl.store.accountById(session->accountId);
    if (!account) return failure("登录超时，请重新登录", "timeout");
    // Tested last, so "recharge" is told only to a device with a live session; any session problem
    // answers "timeout".
    if (!membershipActive(*account, call.now)) return failure("会员已到期，请充值后使用", "recharge");
    return success("账户可用");
}

Json::Value userInfo(DevService::Impl& impl, ApiCall& call, httplib::Response&) {
    Json::Value reply = success("");
    // The account is dereferenced without a test, here and in the other signed-in handlers. That
    // relies on SessionNeed::Required in the route table.
    reply["ret_data"]["info"] = impl.accountInfo(*call.account, call.now);
    return reply;
}

// --- registration ---------------------------------------------------------------------------

Json::Value pictureCode(DevService::Impl& impl, ApiCall& call, httplib::Response& response) {
    std::string cookie = cookieValue(call.request, kRegistrationCookie);
    // A well-formed cookie is kept, so refreshing the picture stays within the same registration.
    // Anything else is replaced by a new random id.
    if (!isCookieId(cookie)) {
        cookie = randomHex(16);
        response.set_header("Set-Cookie", std::string(kRegistrationCookie) + "=" + cookie + "; Path=/; HttpOnly");
    }
    const PictureCode code = makePictureCode();
    // The store gets a digest, not the digits, so later answers are checked by digesting them the
    // same way, with the same "picture" purpose.
    impl.store.putPictureCode(registrationCookieHash(cookie), impl.codeDigest("picture", code.digits), call.now);
    // No person reads the picture in automated runs; the log stands in for the eye, as for SMS.
    impl.log("picture code " + code.digits + " issued (registration " + cookie.substr(0, 6) + "...)");
    response.set_header("Cache-Control", "no-store");
    response.set_content(code.png, "image/png");
    // The PNG is already in the response; the null value stands for no JSON reply.
    return Json::Value();
}

Json::Value sendSmsCode(DevService::Impl& impl, ApiCall& call, httplib::Response&) {
    const std::string cookieHash = registrationCookieHash(cookieValue(call.request, kRegistrationCookie));
    auto registration = impl.store.registration(cookieHash, call.now);
    // A picture code must have been issued first, since its digest is what the answer is compared
    // with.
    if (!registration || registration->pictureHash.empty()) return failure("图片验证码已失效，请刷新后重试");
    const std::string phone = call.field("num");
    if (!isPhoneNumber(phone)) return failure("手机号格式不正确！");
    if (!constantTimeEquals(impl.codeDigest("picture", call.field("verify")), registration->pictureHash)) {
        // Once the count reaches 5 the registration is dropped, and the user must start again with
        // a new picture.
        if (impl.store.countFailure(cookieHash) >= kMaxCodeFailures) impl.store.dropRegistration(cookieHash);
        return failure("图片验证码错误");
    }
    // Asked only after the picture code matched, so a wrong answer does not reveal whether a
    // number is registered.
    if (impl.store.accountByName(phone)) return failure("该手机号已注册，请直接登录");
    if (registration->phone == phone && call.now - registration->smsSentAt < kSmsResendSeconds)
        return failure("短信发送过于频繁，请稍后再试");

    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 9);
    std::string sms;
    // Drawn digit by digit and kept as text, so leading zeros survive: "004217" stays six
    // characters.
    for (int i = 0; i < 6; ++i) sms.push_back(static_cast<char>('0' + digit(device)));
    // The phone number is part of the digest's purpose, so a code sent to one number does not
    // match another.
    impl.store.putSmsCode(cookieHash, phone, impl.codeDigest("sms:" + phone, sms), call.now);
    impl.log("SMS code for " + phone + ": " + sms);
    return success("短信验证码已发送");
}

Json::Value registerAccount(DevService::Impl& impl, ApiCall& call, httplib::Response&) {
    // The form repeats the picture code beside the SMS code, so the registration that sendSmsCode
    // used must still be there.
    const std::string cookieHash = registrationCookieHash(cookieValue(call.request, kRegistrationCookie));
    auto registration = impl.store.registration(cookieHash, call.now);
    if (!registration || registration->pictureHash.empty()) return failure("验证码已失效，请刷新图片验证码后重新获取");
    const std::string phone = call.field("phone");
    const std::string password = call.field("password");
    if (!isPhoneNumber(phone)) return failure("手机号格式不正确！");
    // Counted in characters, so a password of six Chinese characters passes although it is 18
    // bytes.
    const std::size_t length = characterCount(password);
    if (length < 6 || length > 30) return failure("密码长度需为6到30位");
    if (!constantTimeEquals(impl.codeDigest("picture", call.field("verify")), registration->pictureHash)) {
        if (impl.store.countFailure(cookieHash) >= kMaxCodeFailures) impl.store.dropRegistration(cookieHash);
        return failure("图片验证码错误");
    }
    // The number must be the one the code was sent to, and an empty digest means no SMS code was
    // sent yet; both are settled before the digests are compared.
    const bool smsMatches = registration->phone == phone && !registration->smsHash.empty() &&
                            constantTimeEquals(impl.codeDigest("sms:" + phone, call.field("phone_code")), registration->smsHash);
    if (!smsMatches || call.now - registration->smsSentAt > kSmsValidSeconds) {
        // Wrong SMS codes add to the same count as wrong picture codes, so mixing the two gives no
        // extra tries.
        if (impl.store.countFailure(cookieHash) >= kMaxCodeFailures) impl.store.dropRegistration(cookieHash);
        return failure("短信验证码错误或已过期");
    }
    NewAccount account;
    account.username = phone;
    account.phone = phone;
    account.password = password;
    // A new account starts with one process; checkProcessCount passes this figure to the store and
    // reports it as "num".
    account.purchased = 1;
    if (!impl.store.createAccount(account, call.now)) return failure("该手机号已注册，请直接登录");
    // Dropped only once the account exists, so that the codes cannot be used for a second one.
    impl.store.dropRegistration(cookieHash);
    impl.log("registered account " + phone);
    Json::Value reply = success("注册成功");
    reply["ret_data"]["username"] = phone;
    return reply;
}

// --- web page addresses ---------------------------------------------------------------------

Json::Value pageAddress(DevService::Impl& impl, ApiCall& call, httplib::Response&) {
    const std::string action = call.field("action");
    static const char* const kOpenPages[] = {"agreement", "help", "index", "forget", "register"};
    Json::Value reply = success("");
    if (action == "pay" || action == "ucenter") {
        // Both routes that lead here have an optional session, so the two pages that need one are
        // guarded here.
        if (!call.session) return failure("请先登录", kNoSession);
        // The web view opens the page without signed headers, so the session id travels in the
        // address, where handlePublic reads it.
        reply["ret_data"]["url"] = impl.baseUrl + "/pages/" + action + "?session_id=" + call.sessionId;
        return reply;
    }
    // The action goes into an address only when it equals one of the listed names; other text ends
    // in the refusal below.
    for (const char* page : kOpenPages) {
        if (action != page) continue;
        reply["ret_data"]["url"] = impl.baseUrl + "/pages/" + action;
        return reply;
    }
    return failure("未知的页面 (unknown action): " + action, kBadRequest);
}

Json::Value registrationOrPage(DevService::Impl& impl, ApiCall& call, httplib::Response& response) {
    // The same path carries the registration form and, with "action", the registration page address.
    if (call.hasField("action")) return pageAddress(impl, call, response);
    return registerAccount(impl, call, response);
}

// --- start-up content -----------------------------------------------------------------------

Json::Value rawReply(httplib::Response& response, const std::string& text) {
    // Sends the loaded text as it stands, without parsing or rewriting it, and returns null
    // because the body is set.
    response.set_content(text, "application/json; charset=utf-8");
    return Json::Value();
}

// Kinds count from 1 and the array from 0: kind 3 reads index 2. The range is not checked here;
// the routes pass 1, 2 and 3.
Json::Value lineList(DevService::Impl& impl, int kind, httplib::Response& response) {
    return rawReply(response, impl.data.lineReplies[kind - 1]);
}

Json::Value payBackground(DevService::Impl& impl, ApiCall&, httplib::Response&) {
    Json::Value reply = success("");
    // Here "ret_data" is the address itself, replacing the empty object from success().
    reply["ret_data"] = impl.baseUrl + "/static/pay_background.png";
    return reply;
}

// --- signed-in services ---------------------------------------------------------------------

Json::Value notices(DevService::Impl& impl, ApiCall& call, httplib::Response&) {
    const auto marks = impl.store.readMarks(call.account->id);
    Json::Value reply = success("");
    // Set to an array up front, so an empty notice list goes out as [] and not as {}.
    reply["ret_data"] = Json::Value(Json::arrayValue);
    for (const Notice& n : impl.data.notices) {
        Json::Value item;
        item["id"] = static_cast<Json::Int64>(n.id);
        item["read"] = marks.count(n.id) ? 1 : 0;
        item["title"] = n.title;
        item["content"] = n.content;
        item["create_time"] = n.createTime;
        reply["ret_data"].append(item);
    }
    return reply;
}

Json::Value markNoticeRead(DevService::Impl& impl, ApiCall& call, httplib::Response&) {
    const auto id = parseInteger(call.field("id"));
    if (!id) return failure("公告编号无效 (id must be a decimal number)", kBadRequest);
    bool known = false;
    // Marks are stored only for notices that are loaded, so made-up ids leave nothing in the
    // store.
    for (const Notice& n : impl.data.notices) known = known || n.id == *id;
    if (!known) return failure("公告不存在");
    impl.store.markRead(call.account->id, *id, call.now);
    return success("");
}

Json::Value checkProcessCount(DevService::Impl& impl, ApiCall& call, httplib::Response&) {
    const auto requested = parseInteger(call.field("num"));
    // The range test comes before the cast to int below, which could otherwise cut a large number
    // down to a valid-looking one.
    if (!requested || *requested < 0 || *requested > kMaxProcessCount)
        return failure("进程数无效 (num must be 0 to 1000)", kBadRequest);
    const Account& account = *call.account;
    const bool active = membershipActive(account, call.now);
    const TerminalVerdict verdict = impl.store.checkTerminal(account.id, call.deviceId(), static_cast<int>(*requested),
                                                             account.purchased, active, call.now);
    Json::Value reply(Json::objectValue);
    reply["ret"] = 0;
    // A refusal is still a normal answer with "ret" 0; the verdict is in "code". The message names
    // the expired membership first, and the process limit only when the membership is active.
    reply["code"] = verdict.allowed ? 1 : 0;
    reply["msg"] = verdict.allowed ? "允许使用" : active ? "已达到购买的进程数量上限" : "会员已到期，请续费";
    reply["ret_data"]["allnum"] = std::to_string(verdict.allCount);
    reply["ret_data"]["num"] = std::to_string(account.purchased);
    // "localnum" sits beside "ret_data", not in it, and the counts are sent as decimal text.
    reply["localnum"] = std::to_string(verdict.localCount);
    return reply;
}

Json::Value heartbeat(DevService::Impl& impl, ApiCall& call, httplib::Response&) {
    // Answers with the same "allnum" and "num" pair as checkProcessCount, again as text.
    const int used = impl.store.terminalHeartbeat(call.account->id, call.deviceId(), call.now);
    Json::Value reply = success("");
    reply["ret_data"]["allnum"] = std::to_string(used);
    reply["ret_data"]["num"] = std::to_string(call.account->purchased);
    return reply;
}

Json::Value usageRecords(DevService::Impl& impl, ApiCall& call, httplib::Response&) {
    std::string text = call.field("record");
    // Text that is already UTF-8 must not be converted, as that would garble it; the validity test
    // tells the two apart.
    if (!isValidUtf8(text)) text = cp936ToUtf8(text);  // the record goes out in the client's narrow code page
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value records;
    std::string error;
    if (!reader->parse(text.data(), text.data() + text.size(), &records, &error) || !records.isArray())
        return failure("使用记录格式错误 (record must be a JSON array)", kBadRequest);
    if (records.size() > kMaxRecords) return failure("使用记录过多 (at most 1000 per request)", kBadRequest);
    // Every record is checked and copied before the quota is charged or a row is stored, so one
    // malformed record refuses the request without cost.
    std::vector<UsageRecordRow> rows;
    for (const auto& r : records) {
        // A missing member reads as null, which is not integral, so both times are required.
        if (!r.isObject() || !r["begintime"].isIntegral() || !r["timeused"].isIntegral())
            return failure("使用记录格式错误 (each record needs integer begintime and timeused)", kBadRequest);
        UsageRecordRow row;
        // The text fields are optional: one that is missing or of another type is stored as empty
        // text.
        row.username = r["username"].isString() ? r["username"].asString() : std::string();
        row.procname = r["procname"].isString() ? r["procname"].asString() : std::string();
        row.ip = r["ip"].isString() ? r["ip"].asString() : std::string();
        row.area = r["area"].isString() ? r["area"].asString() : std::string();
        row.begintime = r["begintime"].asInt64();
        row.timeused = r["timeused"].asInt64();
        rows.push_back(std::move(row));
    }
    // The quota counts records, not requests: a request with 300 rows takes 300 of the device's
    // 5000 for the day.
    if (!impl.usageRecordQuota.take(call.deviceId(), static_cast<std::int64_t>(rows.size()), call.now))
        return failure("今日使用记录已达上限 (daily limit of usage records reached)");
    for (const auto& row : rows) {
        if (!impl.store.addUsageRecord(call.account->id, row, call.now)) return failure("保存使用记录失败");
        // Listed as they arrive, so a developer (and a test) sees what the client reported.
        impl.log("usage record: " + row.username + " " + row.procname + " " + row.ip + " " + row.area +
                 " begintime=" + std::to_string(row.begintime) + " timeused=" + std::to_string(row.timeused));
    }
    Json::Value reply = success("已记录 " + std::to_string(rows.size()) + " 条");
    reply["ret_data"]["count"] = static_cast<Json::UInt>(rows.size());
    return reply;
}

Json::Value feedback(DevService::Impl& impl, ApiCall& call, httplib::Response&) {
    const auto category = parseInteger(call.field("category"));
    if (!category || *category < 1 || *category > 4) return failure("反馈类别无效 (category must be 1 to 4)", kBadRequest);
    FeedbackRow row;
    // Feedback is accepted without signing in; the row then names the device but no account.
    if (call.account) row.accountId = call.account->id;
    row.deviceId = call.deviceId();
    row.category = static_cast<int>(*category);
    row.gameName = call.field("game_name");
    row.gameType = call.field("type");
    row.content = call.field("content");
    // Checked before the quota, so a message refused for its length does not use up one of the
    // day's 20.
    if (row.content.size() + row.gameName.size() > kMaxFeedbackBytes) return failure("反馈内容过长", kBadRequest);
    if (!impl.feedbackQuota.take(row.deviceId, 1, call.now)) return failure("今日反馈次数已达上限，请明天再试");
    if (!impl.store.addFeedback(row, call.now)) return failure("保存反馈失败");
    return success("感谢您的反馈");
}

}  // namespace

void installApiRoutes(DevService::Impl& impl) {
    auto& r = impl.routes;
    using S = SessionNeed;
    r["/hang/login/index"] = {"POST", S::None, signIn};
    r["/hang/server/login_out"] = {"POST", S::Required, signOut};
    r["/index.php/api/account/chk_account_enable"] = {"POST", S::None, checkAccountEnabled};
    r["/hang/api/get_code"] = {"POST", S::None, sendSmsCode};
    r["/hang/api/verify"] = {"GET", S::None, pictureCode};
    // Optional rather than None because with "action" this path also gives out the pay and
    // user-centre addresses, which need the session.
    r["/hang/login/reg"] = {"POST", S::Optional, registrationOrPage};
    r["/hang/login/jump_url"] = {"POST", S::Optional, pageAddress};
    // Replies that depend only on loaded data need no handler of their own; the lambda returns a
    // copy, so the loaded value stays unchanged.
    r["/hang/newpc/initial"] = {"POST", S::None, [](DevService::Impl& i, ApiCall&, httplib::Response&) {
                                    return i.data.initialReply;
                                }};
    r["/hang/newpc/version"] = {"POST", S::None, [](DevService::Impl& i, ApiCall&, httplib::Response&) {
                                    return i.versionReply();
                                }};
    r["/hang/newpc/online"] = {"POST", S::None, [](DevService::Impl& i, ApiCall&, httplib::Response& res) {
                                   return lineList(i, 1, res);
                               }};
    r["/hang/newpc/online2"] = {"POST", S::None, [](DevService::Impl& i, ApiCall&, httplib::Response& res) {
                                    return lineList(i, 2, res);
                                }};
    r["/hang/newpc/online3"] = {"POST", S::None, [](DevService::Impl& i, ApiCall&, httplib::Response& res) {
                                    return lineList(i, 3, res);
                                }};
    r["/hang/newpc/advert"] = {"POST", S::None, [](DevService::Impl& i, ApiCall&, httplib::Response&) {
                                   return i.data.advertReply;
                               }};
    r["/hang/index/get_pic"] = {"POST", S::None, payBackground};
    r["/hang/newpc/yx_exe"] = {"POST", S::None, [](DevService::Impl& i, ApiCall&, httplib::Response& res) {
                                   return rawReply(res, i.data.catalogueReply);
                               }};
    r["/hang/newpc/notice"] = {"POST", S::Required, notices};
    r["/hang/newpc/update_notice"] = {"POST", S::Required, markNoticeRead};
    r["/hang/newpc/check_terminal_redis"] = {"POST", S::Required, checkProcessCount};
    r["/hang/newpc/record"] = {"POST", S::Required, usageRecords};
    r["/hang/newpc/user_info"] = {"POST", S::Required, userInfo};
    r["/hang/newpc/terminal_ping_redis"] = {"POST", S::Required, heartbeat};
    r["/hang/newpc/feedback"] = {"POST", S::Optional, feedback};
}

}  // namespace norvela::devservice
