/*
 * Tests the service calls from both ends: what a request function puts on the wire, and what a
 * reply reader makes of the JSON that comes back. The fixture tests start a recording server,
 * point the shared ClientState at it, call the request functions and compare the recorded targets
 * and bodies. The ReplyReaders tests need no server and pass literal texts straight to the
 * readers. ClientState is one object for the whole process, so values left by one test are still
 * there in the next; a test sets the session or name it checks before it sends anything.
 */
#include "service/endpoints.h"

#include "app/client_state.h"
#include "common/scramble.h"
#include "common/text_codec.h"
#include "service/http_transport.h"
#include "service/test_support/recording_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace norvela {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

// Registered while globals are initialised, so that the environment is set up before the first
// test runs. GoogleTest owns the object from here on, and it must not be deleted through this
// pointer.
const auto* const kCurl = ::testing::AddGlobalTestEnvironment(new testing::CurlEnvironment);

CannedReply body(std::string text) { return CannedReply{200, {}, std::move(text)}; }

// A service whose replies come from a list, the last one repeating.
class Endpoints : public ::testing::Test {
protected:
    // Can be called again within a test: the new server replaces the old one, so requests() counts
    // from zero again. The index is clamped to the last reply: with three replies, request index 5
    // gets m_replies[2]. An empty list answers with an empty body, which also keeps size() - 1
    // from wrapping round.
    void serve(std::vector<std::string> replies) {
        m_replies = std::move(replies);
        m_server = std::make_unique<RecordingServer>([this](const RecordedRequest&, int index) {
            return body(m_replies.empty() ? "" : m_replies[std::min<size_t>(index, m_replies.size() - 1)]);
        });
        // The server has to exist by now, because its address becomes the base URL of the requests
        // that follow.
        auto& state = ClientState::instance();
        state.apiBaseUrl = m_server->wideBaseUrl();
        // Without a device identifier the transport does not join the shared cookie store, so
        // cookies set in one test cannot turn up in another.
        state.deviceId.clear();
    }
    std::vector<RecordedRequest> requests() const { return m_server->requests(); }

    // Declared before m_server, and so destroyed after it: the server's handler reads this list
    // through the captured fixture pointer.
    std::vector<std::string> m_replies;
    std::unique_ptr<RecordingServer> m_server;
};

TEST_F(Endpoints, SignInRetriesEmptyRepliesAndStoresTheSessionOnSuccess) {
    ClientState::instance().setSessionId("old");
    // The two empty replies use up two attempts and the third brings the answer. The types are
    // mixed on purpose of the check: ret is the text "0", id a number that must read as the text
    // "12", and num a text that must read as the number 5.
    serve({"", "", "{\"ret\":\"0\",\"ret_data\":{\"session_id\":\"new-sid\",\"info\":{\"id\":12,\"num\":\"5\"}}}"});
    const std::string reply = requestSignIn(u"player one", u"p&ss=w+rd");
    const auto all = requests();
    // An ASSERT, not an EXPECT, because all[2] below would read past the end if fewer requests had
    // arrived.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].target, "/hang/login/index");
    // A space goes out as %20, not as a plus sign, and the password's &, = and + become %26, %3D
    // and %2B. Left as they are, the & would end the password early and start another parameter.
    EXPECT_EQ(all[2].body, "version=28&platform=pc&username=player%20one&password=p%26ss%3Dw%2Brd");
    EXPECT_EQ(ClientState::instance().sessionIdCopy(), "new-sid");
    const SignInReply read = readSignInReply(reply);
    EXPECT_TRUE(read.succeeded);
    EXPECT_EQ(read.info.id, "12");
    EXPECT_EQ(read.info.num, 5);
}

TEST_F(Endpoints, FailedSignInLeavesTheSessionUnchanged) {
    ClientState::instance().setSessionId("keep");
    // The refusal carries a session_id as well, which shows that ret decides whether a session is
    // stored, not the presence of an identifier. The escaped bytes are the UTF-8 form of the
    // message expected below.
    serve({"{\"ret\":\"1\",\"msg\":\"\xE5\xAF\x86\xE7\xA0\x81\xE9\x94\x99\xE8\xAF\xAF\",\"ret_data\":{\"session_id\":\"x\"}}"});
    const SignInReply read = readSignInReply(requestSignIn(u"a", u"b"));
    EXPECT_EQ(ClientState::instance().sessionIdCopy(), "keep");
    EXPECT_FALSE(read.succeeded);
    EXPECT_EQ(read.msg, utf8ToAnsi("密码错误"));
    // A refusal is an answer: unlike an empty reply, it is not asked for again.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Endpoints, SignInGivesUpAfterTenEmptyReplies) {
    // The single empty reply repeats without end, so the count of ten comes from the caller's own
    // limit.
    serve({""});
    EXPECT_EQ(requestSignIn(u"a", u"b"), "");
    EXPECT_EQ(requests().size(), 10u);
}

TEST_F(Endpoints, SignOutAtExitSendsUserNameAndSessionButNoPlatform) {
    auto& state = ClientState::instance();
    state.accountName = u"\u73A9\u5BB6";  // 玩家
    state.setSessionId("sid");
    serve({"{}"});
    requestSignOutAtExit();
    // The two characters are six UTF-8 bytes, E7 8E A9 and E5 AE B6, and each byte is encoded on
    // its own. Comparing the whole body also proves that no platform parameter was added.
    EXPECT_EQ(requests()[0].body, "username=%E7%8E%A9%E5%AE%B6&session_id=sid");
}

// The flush at sign-out starts its request on a worker, and the sign-out clears the session
// a moment later, while a slow service still holds earlier requests: the records go out
// as the user they belong to, or the service refuses them and they are lost.
TEST_F(Endpoints, UsageFlushGoesOutWithTheSessionOfItsMoment) {
    // Built here instead of through serve(), because the handler has to hold its reply back. The
    // delay keeps earlier requests open while later rounds sign in and out.
    m_server = std::make_unique<RecordingServer>([](const RecordedRequest&, int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a stalled service
        return body("{\"ret\":0}");
    });
    auto& state = ClientState::instance();
    state.apiBaseUrl = m_server->wideBaseUrl();
    state.deviceId.clear();
    for (int round = 0; round < 3; ++round) {
        {
            // Requests of earlier rounds may still be running on workers, so the identity fields
            // change together under the lock. The guard ends with its block, before the session is
            // set.
            const auto guard = state.lockIdentity();
            state.signedIn = 1;
            state.userId = "12";
            state.userName = "demo_vip";
        }
        state.setSessionId("flush-sid");
        // Returns while the request is still to be answered. The identity has to be taken by the
        // time this call returns, since the lines below clear it at once.
        startUsageRecordsSend("[{\"username\":\"demo_vip\"}]");
        {  // the sign-out, right after its flush
            const auto guard = state.lockIdentity();
            state.signedIn = 0;
            state.userId.clear();
            state.userName.clear();
        }
        state.setSessionId("");
    }
    // The workers must finish before the requests are counted. Even one after another, three
    // replies of 200 ms take about 0.6 s, well within the ten seconds.
    ASSERT_TRUE(waitForRequestsIdle(std::chrono::seconds(10)));
    const auto all = requests();
    ASSERT_EQ(all.size(), 3u);
    for (const auto& r : all) {
        EXPECT_EQ(r.target, "/hang/newpc/record");
        EXPECT_EQ(r.header("tl-session-id"), "flush-sid") << r.raw;
        EXPECT_EQ(r.header("tl-username"), "demo_vip") << r.raw;
    }
}

TEST_F(Endpoints, AccountCheckSendsTheScrambledSessionAndReadsTheCode) {
    ClientState::instance().setSessionId("sess-42");
    serve({"", "{\"ret\":1,\"code\":\"recharge\"}"});
    const auto read = readAccountCheckReply(requestAccountCheck());
    ASSERT_EQ(requests().size(), 2u);
    const std::string sent = requests()[0].body;
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    ASSERT_EQ(sent.rfind("token=", 0), 0u);
    // The token is form-encoded on the wire; decode the few characters it may hold.
    std::string token;
    // Starts at 6, the length of "token=". For "%2B" the two digits give 0x2B, a plus sign; i += 2
    // and the loop's own step then pass over the three characters together.
    for (size_t i = 6; i < sent.size(); ++i) {
        if (sent[i] == '%') {
            token.push_back(static_cast<char>(std::stoi(sent.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            token.push_back(sent[i]);
        }
    }
    EXPECT_EQ(unscrambleText(token), "sess-42");
    EXPECT_TRUE(read.parsed);
    EXPECT_EQ(read.ret, 1);
    EXPECT_EQ(read.code, "recharge");
}

TEST_F(Endpoints, SmsCodeAndRegistrationSendTheirParametersInOrder) {
    serve({"{\"ret\":0,\"code\":0,\"msg\":\"ok\"}"});
    requestSmsCode(u"13800000000", u"ab12");
    requestRegistration(u"pw", u"13800000000", u"5678", u"ab12");
    const auto all = requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].target, "/hang/api/get_code");
    // Parameters without a value still go out with their name and equals sign, as code and
    // client_id do here.
    EXPECT_EQ(all[0].body, "num=13800000000&verify=ab12&code=&client_id=&verify_id=1");
    EXPECT_EQ(all[1].target, "/hang/login/reg");
    EXPECT_EQ(all[1].body, "password=pw&phone=13800000000&phone_code=5678&verify=ab12");
    // The one canned reply answered both requests, so it can be read from the list again instead
    // of from the call's result.
    const auto sms = readSmsCodeReply(m_replies[0]);
    ASSERT_TRUE(sms);
    EXPECT_EQ(sms->msg, "ok");
}

TEST_F(Endpoints, LineListRetriesShortRepliesAtMostThreeTimes) {
    serve({"short"});  // 5 bytes
    // After the third short reply the caller gets that text as it is, not an empty string, so a
    // reader must cope with text that is not JSON.
    EXPECT_EQ(requestLineList(1), "short");
    EXPECT_EQ(requests().size(), 3u);
    // A fresh server, so the count starts again: one empty reply, then a 23-byte one that is long
    // enough to be accepted.
    serve({"", "{\"ret\":0,\"ret_data\":[]}"});
    EXPECT_EQ(requestLineList(2), "{\"ret\":0,\"ret_data\":[]}");
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests()[1].target, "/hang/newpc/online2");
    serve({"{\"ret\":0}"});
    requestLineList(3);
    EXPECT_EQ(requests()[0].target, "/hang/newpc/online3");
}

TEST_F(Endpoints, StartUpRequestsUseTheirPaths) {
    // Not empty, so a call has no empty reply to repeat; one request per call lets the recorded
    // list be compared with the paths by position.
    serve({"{}"});
    requestInitial();
    requestVersion();
    requestAdverts();
    requestBannerPictureInfo();
    requestProgramCatalogue();
    requestNotices();
    requestMarkNoticeRead(901);
    sendUsageRecords("[{\"a\":1}]");
    const std::vector<std::string> paths = {"/hang/newpc/initial",  "/hang/newpc/version", "/hang/newpc/advert",
                                            "/hang/index/get_pic",  "/hang/newpc/yx_exe",  "/hang/newpc/notice",
                                            "/hang/newpc/update_notice", "/hang/newpc/record"};
    const auto all = requests();
    ASSERT_EQ(all.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(all[i].target, paths[i]);
        EXPECT_EQ(all[i].method, "POST");
    }
    // Index 6 is the notice mark and 7 the usage records, by the order of the calls above. The
    // record's JSON is encoded as a single value, quotes and brackets included.
    EXPECT_EQ(all[6].body, "id=901");
    EXPECT_EQ(all[7].body, "record=%5B%7B%22a%22%3A1%7D%5D");
}

TEST_F(Endpoints, TerminalCheckVerdictAndCounts) {
    struct Case {
        std::string reply;
        bool allowed;
        std::int64_t all;
        std::int64_t local;
    };
    // Allowed needs both ret 0 and code 1. A missing ret does not count as 0, and the counts are
    // read even when the verdict is a refusal. Counts that cannot be read, such as "x7" or a list,
    // become 0 without changing the verdict.
    const std::vector<Case> cases = {
        {"{\"ret\":0,\"code\":1,\"ret_data\":{\"allnum\":\"2\"},\"localnum\":\"1\"}", true, 2, 1},
        {"{\"ret\":0,\"code\":0,\"ret_data\":{\"allnum\":\"4\"},\"localnum\":\"3\"}", false, 4, 3},
        {"{\"ret\":1,\"code\":1}", false, 0, 0},
        {"{\"code\":1}", false, 0, 0},
        {"{\"ret\":0,\"code\":1,\"ret_data\":{\"allnum\":\"x7\"},\"localnum\":[]}", true, 0, 0},
        {"not json", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        const TerminalCheck check = readTerminalCheck(c.reply);
        EXPECT_EQ(check.allowed, c.allowed) << c.reply;
        EXPECT_EQ(check.verdict(), c.allowed ? "true" : "false");
        EXPECT_EQ(check.allNum, c.all) << c.reply;
        EXPECT_EQ(check.localNum, c.local) << c.reply;
    }
    // A check that gets no answer refuses. The last reply would repeat for a fourth request, so
    // the count of three shows the limit on attempts.
    serve({"", "", ""});
    EXPECT_EQ(checkTerminalCount(3).verdict(), "false");
    ASSERT_EQ(requests().size(), 3u);
    EXPECT_EQ(requests()[0].body, "num=3");
}

TEST(ReplyReaders, MalformedOrMistypedRepliesReadAsDefaults) {
    // Covers broken JSON, valid JSON of the wrong shape, and right names holding wrong types. The
    // 100,000 nested brackets would exhaust the stack of a parser that recursed without a limit.
    // The last text is built with an explicit length because a plain literal would end at its zero
    // byte.
    const std::vector<std::string> bad = {
        "", "{", "[1,2]", "\"text\"", "null", "{\"ret\":{}}",
        "{\"ret\":0,\"ret_data\":\"flat\"}",
        "{\"ret\":0,\"ret_data\":{\"info\":[1],\"urls\":5,\"kefu\":null,\"fuli\":{},\"category\":\"x\"}}",
        "{\"ret\":0,\"ret_data\":{\"g\":[1,\"a\",{\"name\":[],\"true_name\":{}}]}}",
        std::string(100000, '[') + std::string(100000, ']'),
        std::string("{\"ret\":0,\"msg\":\"a\0b\"}", 20),
    };
    for (const auto& text : bad) {
        const SignInReply s = readSignInReply(text);
        // Some of these texts do hold ret 0, so success alone is not ruled out, only success
        // together with a session. The failure message is cut to 40 characters because one text is
        // 200,000 long.
        EXPECT_FALSE(s.succeeded && s.sessionId.size() > 0) << text.substr(0, 40);
        EXPECT_EQ(s.info.num, 0);
        const InitialReply i = readInitialReply(text);
        EXPECT_TRUE(i.fuli.empty());
        EXPECT_TRUE(i.payUrl.empty());
        EXPECT_TRUE(i.categories.empty());
        const ProgramCatalogueReply p = readProgramCatalogueReply(text);
        for (const auto& g : p.groups)
            for (const auto& prog : g.programs) EXPECT_TRUE(prog.trueNames.empty());
        EXPECT_FALSE(readVersionReply(text).forced);
        EXPECT_TRUE(readAdvertReply(text).adverts.empty());
        // For this reader a plain string in ret_data is the proper form, so the "flat" text,
        // malformed for others, yields its value here.
        EXPECT_EQ(readBannerPictureUrl(text).value_or("none"), text.find("flat") == std::string::npos ? "none" : "flat");
        EXPECT_EQ(readUserInfoReply(text).num, 0);
        EXPECT_EQ(readHeartbeatReply(text).allNum, 0);
        EXPECT_TRUE(readJumpUrlReply(text).url.empty());
        // The results of these two calls are not compared; the readers only have to return without
        // crashing or throwing.
        readNoticesReply(text);
        readLineListReply(text);
    }
}

TEST(ReplyReaders, WellFormedRepliesReadEveryListedMember) {
    const auto init = readInitialReply(
        "{\"ret\":0,\"ret_data\":{\"fuli\":[{\"name\":\"\xE7\xA6\x8F\",\"url\":\"u1\"}],"
        "\"urls\":{\"pc_pay_url\":\"pay\",\"ucenter_url\":\"uc\"},"
        "\"kefu\":{\"qq\":\"123\",\"phone\":\"400\",\"qq_link\":\"ql\",\"qr_url\":\"qr\"},"
        "\"category\":[{\"id\":3,\"name\":\"\xE6\xB8\xB8\xE6\x88\x8F\xE7\xBC\xBA\xE5\xA4\xB1\"}]}}");
    EXPECT_TRUE(init.retOk);
    ASSERT_EQ(init.fuli.size(), 1u);
    EXPECT_EQ(init.fuli[0].name, utf8ToAnsi("福"));
    EXPECT_EQ(init.payUrl, "pay");
    EXPECT_EQ(init.ucenterUrl, "uc");
    // Joined in a fixed order, so two swapped members would change the text as surely as a missing
    // one.
    EXPECT_EQ(init.kefuQq + init.kefuPhone + init.kefuQqLink + init.kefuQrUrl, "123400qlqr");
    ASSERT_EQ(init.categories.size(), 1u);
    EXPECT_EQ(init.categories[0].id, 3);
    EXPECT_EQ(init.categories[0].name, utf8ToAnsi("游戏缺失"));

    const auto version = readVersionReply("{\"ret\":0,\"code\":1,\"ret_data\":{\"force_flag\":\"1\",\"down_url\":\"http://d/p.exe\"}}");
    EXPECT_TRUE(version.retOk && version.newerVersion && version.forced);
    EXPECT_EQ(version.downUrl, "http://d/p.exe");

    // The second advert has no img_url: it stays in the list with an empty picture address.
    const auto adverts = readAdvertReply("{\"ret\":0,\"ret_data\":[{\"url\":\"a\",\"img_url\":\"b\"},{\"url\":\"c\"}]}");
    ASSERT_EQ(adverts.adverts.size(), 2u);
    EXPECT_EQ(adverts.adverts[1].url, "c");
    EXPECT_EQ(adverts.adverts[1].imgUrl, "");

    EXPECT_EQ(readBannerPictureUrl("{\"ret\":0,\"ret_data\":\"http://p/b.png\"}").value_or(""), "http://p/b.png");
    // The address is there, but ret is 1, so nothing is returned.
    EXPECT_FALSE(readBannerPictureUrl("{\"ret\":1,\"ret_data\":\"http://p/b.png\"}"));

    const auto catalogue = readProgramCatalogueReply(
        "{\"ret\":0,\"ret_data\":{\"b\":[{\"name\":\"G\",\"type\":1,\"true_name\":[\"g.exe\"],\"exe_name\":[\"g\",\"h\"]}],"
        "\"a\":[]}}");
    ASSERT_EQ(catalogue.groups.size(), 2u);
    // The reply names "b" before "a", yet the groups come out by name, and a group without
    // programs is kept.
    EXPECT_EQ(catalogue.groups[0].name, "a");
    ASSERT_EQ(catalogue.groups[1].programs.size(), 1u);
    EXPECT_EQ(catalogue.groups[1].programs[0].type, 1);
    EXPECT_EQ(catalogue.groups[1].programs[0].exeNames, (std::vector<std::string>{"g", "h"}));

    const auto signIn = readSignInReply(
        "{\"ret\":0,\"code\":2,\"msg\":\"m\",\"ret_data\":{\"session_id\":\"s\",\"info\":{\"id\":\"9\",\"username\":\"u\","
        "\"vip_time\":\"1970-01-01\",\"viptime\":1700000000,\"curtime\":\"1690000000\",\"expire_time_format_day\":\"3\","
        "\"last_time\":\"lt\",\"last_time_type\":1,\"route_sn\":\"r\",\"num\":2}}}");
    // Success follows ret alone: code is 2 here and is only passed on as text.
    EXPECT_TRUE(signIn.succeeded);
    EXPECT_EQ(signIn.codeText, "2");
    EXPECT_EQ(signIn.sessionId, "s");
    // vip_time and viptime are separate members, a date text and a number of seconds, and must not
    // be mixed up. curtime arrives as text and still reads as a number.
    EXPECT_EQ(signIn.info.vipTimeText, "1970-01-01");
    EXPECT_EQ(signIn.info.vipTime, 1700000000);
    EXPECT_EQ(signIn.info.curTime, 1690000000);
    EXPECT_EQ(signIn.info.expireTimeFormatDay + signIn.info.lastTime + signIn.info.lastTimeType + signIn.info.routeSn,
              "3lt1r");

    // Worker results arrive in the ANSI code page and are not converted twice.
    const std::string ansi = utf8ToAnsi("{\"ret\":0,\"msg\":\"中\",\"ret_data\":{\"info\":{\"vip_time\":\"2030-01-01\",\"num\":\"7\"}}}");
    const auto user = readUserInfoReply(ansi);
    EXPECT_TRUE(user.succeeded);
    EXPECT_EQ(user.msg, utf8ToAnsi("中"));
    EXPECT_EQ(user.vipTimeText, "2030-01-01");
    EXPECT_EQ(user.num, 7);
}

TEST(ReplyReaders, TextsOfScalarsAndEnvelope) {
    const auto v = parseJson("{\"a\":7.9,\"b\":12,\"c\":true,\"d\":[1],\"e\":\"\xE4\xB8\xAD\"}");
    ASSERT_TRUE(v);
    EXPECT_EQ(textOf(memberOf(*v, "a")), "7.9");
    EXPECT_EQ(textOf(memberOf(*v, "b")), "12");
    EXPECT_EQ(textOf(memberOf(*v, "c")), "true");
    EXPECT_EQ(textOf(memberOf(*v, "d")), "");
    EXPECT_EQ(textOf(memberOf(*v, "e")), utf8ToAnsi("中"));
    EXPECT_EQ(textOf(memberOf(*v, "missing")), "");
    // Looking up a name in something that is not an object gives null, so lookups can be chained
    // without a check at each step.
    EXPECT_TRUE(memberOf(memberOf(*v, "d"), "x").isNull());
    const auto reg = readRegistrationReply("{\"ret\":\"0\",\"msg\":\"ok\"}");
    ASSERT_TRUE(reg);
    EXPECT_TRUE(reg->succeeded());
    // ret is compared as text, not as a number: "0" is success, while "00" is not, although its
    // numeric value is zero. A null or missing ret is a failure too.
    EXPECT_FALSE(parseApiResponse("{\"ret\":\"00\"}")->succeeded());
    EXPECT_FALSE(parseApiResponse("{\"ret\":null}")->succeeded());
    EXPECT_FALSE(parseApiResponse("{}")->succeeded());
}

TEST(ReplyReaders, NumbersFromTextTakeTheLeadingDigits) {
    // Reading stops at the first character that is not a digit, after an optional sign, and a
    // fraction is cut off, so 7.9 gives 7. Values too large for 64 bits, such as 1e300 or the
    // twenty nines, give 0 and not the nearest limit.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"\"12\"", 12}, {"\"12abc\"", 12}, {"\"abc\"", 0}, {"\"\"", 0}, {"\"-3\"", -3}, {"\"+4\"", 4},
        {"7", 7}, {"7.9", 7}, {"true", 1}, {"null", 0}, {"[]", 0}, {"1e300", 0},
        {"\"99999999999999999999\"", 0}};
    for (const auto& [json, expected] : cases) {
        const auto v = parseJson(json);
        // Checks that the text parsed, not what it holds: null is valid JSON and goes on to read
        // as 0.
        ASSERT_TRUE(v) << json;
        EXPECT_EQ(numberOf(*v), expected) << json;
    }
}

}  // namespace
}  // namespace norvela
