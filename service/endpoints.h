// Every service endpoint the client calls: the request that carries it, its parameters
// in sending order, how often it is tried, and typed readers for the reply members the
// client uses. Readers never fail: a missing or mistyped member reads as 0 or "".
// Text members come back in the ANSI code page.
#pragma once

#include "service/api_response.h"
#include "service/request_worker.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvela {

// Message numbers of the main window that the request worker's endpoints answer with.
inline constexpr std::int32_t kMsgGetUserInfo = 2070;
inline constexpr std::int32_t kMsgHeartbeat = 2071;
inline constexpr std::int32_t kMsgGetStreamInfo = 2073;
inline constexpr std::int32_t kMsgJumpUrl = 3025;
inline constexpr std::int32_t kMsgSignOutBack = 3033;

// How a directly called endpoint is retried.
struct RetryPolicy {
    int attempts = 1;
    std::chrono::milliseconds pause{0};
    // Retry while the reply has at most this many bytes (0: while it is empty).
    std::size_t retryWhileAtMost = 0;
};

inline constexpr RetryPolicy kSignInRetry{10, std::chrono::milliseconds(200), 0};
inline constexpr RetryPolicy kAccountCheckRetry{10, std::chrono::milliseconds(0), 0};
inline constexpr RetryPolicy kRegistrationRetry{10, std::chrono::milliseconds(100), 0};
inline constexpr RetryPolicy kLineListRetry{3, std::chrono::milliseconds(0), 5};
inline constexpr RetryPolicy kTerminalCheckRetry{3, std::chrono::milliseconds(0), 0};

// ---------------------------------------------------------------- direct calls (blocking)

// "/hang/login/index": version, platform, username, password. On a successful reply the
// session id is stored in ClientState at once. Returns the last reply ("" = no answer).
std::string requestSignIn(std::u16string_view account, std::u16string_view password);
// "/hang/server/login_out" at exit: username (ClientState.accountName), session_id.
std::string requestSignOutAtExit();
// "/index.php/api/account/chk_account_enable": token = scrambled session id.
std::string requestAccountCheck();
// "/hang/api/get_code": num, verify, code "", client_id, verify_id "1" (header fields).
std::string requestSmsCode(std::u16string_view phone, std::u16string_view pictureCode,
                           std::u16string_view clientId = u"");
// "/hang/api/verify?verify_id=1": the picture code's image bytes.
std::optional<std::vector<std::uint8_t>> requestPictureCode();
// "/hang/login/reg": password, phone, phone_code, verify.
std::string requestRegistration(std::u16string_view password, std::u16string_view phone,
                                std::u16string_view phoneCode, std::u16string_view pictureCode);
// Start-up requests with the header fields and no parameters.
std::string requestInitial();           // "/hang/newpc/initial"
std::string requestVersion();           // "/hang/newpc/version"
std::string requestAdverts();           // "/hang/newpc/advert"
std::string requestBannerPictureInfo(); // "/hang/index/get_pic"
std::string requestProgramCatalogue();  // "/hang/newpc/yx_exe"
// "/hang/newpc/online", "online2", "online3" for line type 1, 2, 3 (others read as 1);
// repeated up to 3 times while the reply has 5 bytes or fewer; the last reply is returned.
std::string requestLineList(int lineType);
// "/hang/newpc/notice" and "/hang/newpc/update_notice" (id).
std::string requestNotices();
std::string requestMarkNoticeRead(std::int64_t id);
// "/hang/newpc/record": record = the usage records' JSON text (narrow, 1 s time-outs).
std::string sendUsageRecords(std::string_view recordJson);
// The same as the user `identity` describes (taken when the records were flushed).
std::string sendUsageRecordsAs(const HeaderInputs& identity, std::string_view recordJson);

// "/hang/newpc/check_terminal_redis": may `count` proxied windows be in use?
struct TerminalCheck {
    bool allowed = false;  // "ret" 0 and "code" 1
    std::int64_t allNum = 0;    // ret_data.allnum
    std::int64_t localNum = 0;  // top-level localnum
    std::string reply;          // the last reply text
    std::string verdict() const { return allowed ? "true" : "false"; }
};
TerminalCheck checkTerminalCount(std::int64_t count);
// The verdict and counts of one reply text (UTF-8), without any request.
TerminalCheck readTerminalCheck(std::string_view reply);

// ---------------------------------------------------------------- through the request worker

// "hang/login/jump_url" with action "pay", "ucenter", "agreement", "help", "index" or
// "forget" -> 3025.
void startJumpUrl(std::u16string_view action);
// "hang/login/reg" with action "register" -> 3025.
void startRegisterPage();
// "hang/server/login_out" (sign-out button) -> 3033 with tag2 = 1.
void startSignOut();
// "/hang/newpc/user_info" -> the caller's message (2070 after an in-page payment).
void startUserInfo(std::int32_t message = kMsgGetUserInfo);
// "hang/newpc/terminal_ping_redis" -> 2071.
void startHeartbeat();
// "/hang/newpc/feedback" with the dialog's parameters; nobody is told of the result.
void startFeedback(std::map<std::u16string, std::u16string> params);
// Byte-mode download of the banner picture -> 2073.
void startBannerPictureDownload(std::u16string_view url);
// sendUsageRecords on a background thread (the hourly flush and the flush at sign-out
// run on the window's thread, which must not wait for the service); the exit sequence
// waits for it a bounded time. Nobody is told of the result.
void startUsageRecordsSend(std::string recordJson);

// ---------------------------------------------------------------- reply readers

struct SignInInfo {
    std::string id;
    std::string username;
    std::string vipTimeText;  // "vip_time", e.g. "1970-01-01" when never bought
    std::int64_t vipTime = 0;     // "viptime", Unix seconds
    std::int64_t curTime = 0;     // "curtime", the service's clock
    std::string expireTimeFormatDay;
    std::string lastTime;
    std::string lastTimeType;
    std::string routeSn;
    std::int64_t num = 0;  // purchased device count
};

struct SignInReply {
    bool parsed = false;
    bool succeeded = false;  // "ret" 0 or "0"
    std::string retText;
    std::string codeText;
    std::string msg;
    std::string sessionId;
    SignInInfo info;
};
SignInReply readSignInReply(std::string_view reply, ReplyEncoding encoding = ReplyEncoding::Utf8);

struct AccountCheckReply {
    bool parsed = false;
    std::int64_t ret = 0;  // 0 usable, 1 not usable
    std::string code;      // when 1: "recharge", "bind" or "timeout"
};
AccountCheckReply readAccountCheckReply(std::string_view reply);

struct VersionReply {
    bool parsed = false;
    bool retOk = false;          // "ret" 0
    bool newerVersion = false;   // "code" 1
    bool forced = false;         // ret_data.force_flag 1
    std::string downUrl;         // ret_data.down_url
    // The package's signed facts, passed on to the updater, which checks them.
    std::string version;         // ret_data.version
    std::string size;            // ret_data.size, decimal
    std::string sha256;          // ret_data.sha256
    std::string signature;       // ret_data.signature
};
VersionReply readVersionReply(std::string_view reply);

struct NamedLink {
    std::string name;
    std::string url;
};
struct FeedbackCategory {
    std::int64_t id = 0;
    std::string name;
};
struct InitialReply {
    bool parsed = false;
    bool retOk = false;
    std::vector<NamedLink> fuli;
    std::string payUrl;      // ret_data.urls.pc_pay_url
    std::string ucenterUrl;  // ret_data.urls.ucenter_url
    std::string kefuQq, kefuPhone, kefuQqLink, kefuQrUrl;
    std::vector<FeedbackCategory> categories;
};
InitialReply readInitialReply(std::string_view reply);

struct Advert {
    std::string url;
    std::string imgUrl;
};
struct AdvertReply {
    bool parsed = false;
    bool retOk = false;
    std::vector<Advert> adverts;
};
AdvertReply readAdvertReply(std::string_view reply);

// "/hang/index/get_pic": the picture URL when "ret" is 0 and ret_data holds one text.
std::optional<std::string> readBannerPictureUrl(std::string_view reply);

struct ProgramRecord {
    std::string name;
    std::int64_t type = 0;
    std::vector<std::string> trueNames;
    std::vector<std::string> exeNames;
};
struct ProgramGroup {
    std::string name;  // member name of ret_data
    std::vector<ProgramRecord> programs;
};
struct ProgramCatalogueReply {
    bool parsed = false;
    bool retOk = false;
    std::vector<ProgramGroup> groups;  // in ascending order of group name
};
ProgramCatalogueReply readProgramCatalogueReply(std::string_view reply);

// Line lists: "ret", "msg" and the line tree in retData; nothing when it does not parse.
std::optional<ApiResponse> readLineListReply(std::string_view reply);
// Notices: the whole reply as one JSON value; nothing when it does not parse.
std::optional<Json::Value> readNoticesReply(std::string_view reply);
// "/hang/api/get_code": "ret", "code", "msg".
std::optional<ApiResponse> readSmsCodeReply(std::string_view reply);
// "/hang/login/reg": "ret" and "msg".
std::optional<ApiResponse> readRegistrationReply(std::string_view reply);

// Replies delivered by the request worker are already in the ANSI code page.
struct JumpUrlReply {
    bool parsed = false;
    bool succeeded = false;
    std::string url;  // ret_data.url
    std::string msg;
};
JumpUrlReply readJumpUrlReply(std::string_view reply, ReplyEncoding encoding = ReplyEncoding::Ansi);

struct UserInfoReply {
    bool parsed = false;
    bool succeeded = false;
    std::string msg;
    std::string vipTimeText;
    std::string id;
    std::int64_t vipTime = 0;
    std::int64_t curTime = 0;
    std::int64_t num = 0;
};
UserInfoReply readUserInfoReply(std::string_view reply, ReplyEncoding encoding = ReplyEncoding::Ansi);

struct HeartbeatReply {
    bool parsed = false;
    std::int64_t allNum = 0;  // ret_data.allnum
};
HeartbeatReply readHeartbeatReply(std::string_view reply, ReplyEncoding encoding = ReplyEncoding::Ansi);

}  // namespace norvela
