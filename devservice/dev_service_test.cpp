// The development service run in-process on a free port, spoken to over loopback HTTP with
// signed requests, as the client does.
#include "devservice/dev_service.h"
#include "devservice/dev_service_impl.h"
#include "devservice/password_hash.h"

#include "common/build_config.h"
#include "common/update_signature.h"

#include "common/scramble.h"
#include "devservice/sha256.h"
#include "devservice/test_client.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace norvela::devservice {
namespace {

using testing::Reply;
using testing::TestClient;
namespace fs = std::filesystem;

// Drives the development service and compares its JSON replies, its stored rows and its startup
// errors with what the client relies on. Tests on the fixture begin with a service already started
// on an empty database; they talk to it through TestClient objects, each with its own session and
// cookie, and read picture and SMS codes back from the captured log. Where a reply alone proves
// too little, a test looks straight into store() or data(). The last two tests work without the
// fixture: one starts services over damaged data folders, the other launches the built program as
// a child process. kOtherDevice is the device id for clients that must count as a second machine.
constexpr char kOtherDevice[] = "fedcba9876543210fedcba9876543210";

// Holds one service per test, with its database folder and the lines it logged. A test may call
// startService() again to restart on the same database, but clients made before that still hold
// the old port.
class DevServiceTest : public ::testing::Test {
protected:
    // The folder name joins process id and test name, so tests running in parallel processes do
    // not share a database. Removing the folder first clears what an aborted run with the same
    // process id may have left, which would otherwise bring old accounts into this test.
    void SetUp() override {
        m_folder = fs::temp_directory_path() / ("norvela-devservice-test-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        startService();
    }
    // The service goes first, because it still has its database open inside the folder that is
    // then removed.
    void TearDown() override {
        m_service.reset();
        fs::remove_all(m_folder);
    }

    // Replaces any running service with a new one on the same service.db, so stored accounts
    // survive the call. The old instance is destroyed before the new one opens the file. When this
    // fails inside SetUp, googletest skips the test body.
    void startService(UpdateOffer offer = UpdateOffer::None, std::string signingKeyFile = {}) {
        m_service.reset();
        DevServiceOptions options;
        options.signingKeyFile = std::move(signingKeyFile);
        // With port 0 the system picks a free port, so every start may land on a different one;
        // port() gives the real number.
        options.port = 0;
        options.dbPath = (m_folder / "service.db").string();
        options.dataDir = NORVELA_DEVSERVICE_SOURCE_DATA;
        options.update = offer;
        // The service may log from the threads that answer requests, hence the lock. The line is
        // copied into a string because a string_view does not own its text.
        options.log = [this](std::string_view line) {
            std::lock_guard guard(m_logLock);
            m_log.emplace_back(line);
        };
        m_service = std::make_unique<DevService>(options);
        std::string error;
        ASSERT_TRUE(m_service->start(&error)) << error;
    }

    int port() const { return m_service->port(); }

    // The last code the service logged after `marker`, e.g. "SMS code for 13800000000: ".
    std::string loggedCode(const std::string& pattern) {
        // The pattern needs one capture group, as m[1] is what comes back.
        std::lock_guard guard(m_logLock);
        const std::regex re(pattern);
        // Newest first: a test may ask for several picture codes, and only the latest line matches
        // the request just made.
        for (auto it = m_log.rbegin(); it != m_log.rend(); ++it) {
            std::smatch m;
            if (std::regex_search(*it, m, re)) return m[1];
        }
        // Empty when nothing matched. Callers check the length, or send the empty code on and see
        // the refusal in the reply.
        return {};
    }

    // Picture code, SMS code, registration; the reply of the last step.
    Reply registerAccount(TestClient& client, const std::string& phone, const std::string& password) {
        // This request must come first: its cookie stays in the client and ties the picture code
        // to the two posts that follow.
        client.get("/hang/api/verify?verify_id=1");
        const std::string picture = loggedCode("picture code ([0-9]{4}) issued");
        Reply sms = client.post("/hang/api/get_code",
                                {{"num", phone}, {"verify", picture}, {"code", ""}, {"client_id", ""}, {"verify_id", "1"}});
        // A refused SMS request ends the sequence, so the reply a caller gets may come from this
        // step or from the registration itself.
        if (sms.ret() != 0) return sms;
        const std::string code = loggedCode("SMS code for " + phone + ": ([0-9]{6})");
        return client.post("/hang/login/reg",
                           {{"password", password}, {"phone", phone}, {"phone_code", code}, {"verify", picture}});
    }

    fs::path m_folder;
    // Members are destroyed in reverse order, so the log below would go before the service that
    // writes to it; the reset in TearDown prevents that.
    std::unique_ptr<DevService> m_service;
    // Guards m_log, which the service's log callback fills while the test thread searches it.
    std::mutex m_logLock;
    std::vector<std::string> m_log;
};

TEST_F(DevServiceTest, SignatureAcceptedAndRefused) {
    TestClient client(port());
    // The untouched request has to pass first; only then do the refusals below show the effect of
    // the one thing each case alters.
    EXPECT_EQ(client.post("/hang/newpc/initial").ret(), 0);

    struct Case {
        const char* name;
        // Runs on headers that are already signed, so the signature no longer fits what is sent.
        std::function<void(httplib::Headers&)> change;
    };
    // One case for each way a signature can fail: a header is gone, the signature itself is
    // replaced by 32 zeros, or a signed value changes while the old signature stays.
    const Case cases[] = {
        {"missing header", [](httplib::Headers& h) { h.erase("tl-oem"); }},
        {"bad sign", [](httplib::Headers& h) { h.find("tl-sign")->second = std::string(32, '0'); }},
        {"changed value", [](httplib::Headers& h) { h.find("tl-version")->second = "29"; }},
    };
    for (const Case& c : cases) {
        httplib::Headers headers = client.signedHeaders();
        c.change(headers);
        Reply reply = client.postWithHeaders("/hang/newpc/initial", headers, "");
        // A refused signature is still HTTP 200; the refusal is carried in the JSON as ret 1 with
        // code 403.
        EXPECT_EQ(reply.status, 200) << c.name;
        EXPECT_EQ(reply.ret(), 1) << c.name;
        EXPECT_EQ(reply.json["code"].asInt(), 403) << c.name;
        EXPECT_FALSE(reply.msg().empty()) << c.name;
    }
    // An offset of 400 in either direction lies outside the accepted window. The message must name
    // tl-timestamp, which tells this refusal apart from a signature that does not match.
    for (std::int64_t skew : {-400, 400}) {
        Reply reply = client.postWithHeaders("/hang/newpc/initial", client.signedHeaders(skew), "");
        EXPECT_EQ(reply.ret(), 1) << skew;
        EXPECT_NE(reply.msg().find("tl-timestamp"), std::string::npos) << reply.msg();
    }
    // Everything is as in a normal request except the salt, so this passes only if the service
    // computes the signature with its own salt and compares.
    TestClient wrongSalt(port());
    wrongSalt.salt = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(wrongSalt.post("/hang/newpc/initial").ret(), 1);
}

TEST_F(DevServiceTest, SignInWithEachDemoAccount) {
    // What one demo account must report after sign-in. For neverBought accounts the time left is
    // not compared; vip_time must be 1970-01-01 and viptime 0 instead.
    struct Case {
        const char* name;
        const char* password;
        bool neverBought;
        std::int64_t left;  // viptime - curtime
        int purchased;
    };
    // The edge accounts sit on both sides of a limit: 259200 seconds is 3 * 86400, exactly three
    // days, and 259199 is one second less; 0 and -1 do the same for the moment of expiry.
    const Case cases[] = {
        {"demo_new", "Nv-new-2026", true, 0, 1},
        {"demo_soon", "Nv-soon-2026", false, 86400, 2},
        {"demo_expired", "Nv-expired-2026", false, -86400, 2},
        {"demo_vip", "Nv-vip-2026", false, 31536000, 5},
        {"demo_many", "Nv-many-2026", false, 31536000, 60},
        {"edge_259200", "Nv-edge-2026", false, 259200, 1},
        {"edge_259199", "Nv-edge-2026", false, 259199, 1},
        {"edge_0", "Nv-edge-2026", false, 0, 1},
        {"edge_minus1", "Nv-edge-2026", false, -1, 1},
        {"edge_minus259200", "Nv-edge-2026", false, -259200, 1},
    };
    for (const Case& c : cases) {
        // A new client for each account, so no session carries over from the one before.
        TestClient client(port());
        Reply reply = client.signIn(c.name, c.password);
        ASSERT_EQ(reply.ret(), 0) << c.name << " " << reply.body;
        EXPECT_EQ(reply.json["code"].asInt(), 1);
        const Json::Value& info = reply.json["ret_data"]["info"];
        EXPECT_EQ(reply.json["ret_data"]["session_id"].asString().size(), 32u);
        EXPECT_EQ(info["username"].asString(), c.name);
        EXPECT_EQ(info["num"].asInt(), c.purchased);
        if (c.neverBought) {
            EXPECT_EQ(info["vip_time"].asString(), "1970-01-01");
            EXPECT_EQ(info["viptime"].asInt64(), 0);
        } else {
            EXPECT_NE(info["vip_time"].asString(), "1970-01-01");
            // Both times come from the same reply, so the clock of the test and the delay between
            // requests play no part. There is no tolerance: edge_259199 must give 259199 and not
            // 259198.
            EXPECT_EQ(info["viptime"].asInt64() - info["curtime"].asInt64(), c.left) << c.name;
        }
        for (const char* member : {"id", "expire_time_format_day", "last_time", "last_time_type", "route_sn"})
            EXPECT_TRUE(info.isMember(member)) << member;
    }

    TestClient client(port());
    // Wrong password, unknown name, empty name and empty password must all be refused with a
    // message, and must leave the client without a session.
    for (auto [user, pass] : {std::pair{"demo_vip", "wrong"}, {"nobody", "Nv-vip-2026"}, {"", "x"}, {"demo_vip", ""}}) {
        Reply reply = client.signIn(user, pass);
        EXPECT_EQ(reply.ret(), 1) << user;
        EXPECT_FALSE(reply.msg().empty());
        EXPECT_TRUE(client.sessionId.empty());
    }
}

TEST_F(DevServiceTest, RegistrationWithPictureAndSmsCode) {
    TestClient client(port());
    // Without a picture code first there is nothing to check the SMS request against.
    EXPECT_EQ(client.post("/hang/api/get_code", {{"num", "13812345678"}, {"verify", "1234"}}).ret(), 1);

    Reply picture = client.get("/hang/api/verify?verify_id=1");
    EXPECT_EQ(picture.status, 200);
    // rfind with position 0 matches only at the very start, so this checks that the body begins
    // with the PNG signature.
    EXPECT_EQ(picture.body.rfind("\x89PNG", 0), 0u);
    EXPECT_LT(picture.body.size(), 10240u);
    // Later requests are matched to the picture code through this cookie, so without it the rest
    // of the test would say nothing.
    ASSERT_FALSE(client.cookie.empty());
    const std::string code = loggedCode("picture code ([0-9]{4}) issued");
    ASSERT_EQ(code.size(), 4u);

    // The issued code can be any four digits, so the wrong one is chosen to differ: 0000 normally,
    // 1111 if 0000 was issued.
    const std::string wrong = code == "0000" ? "1111" : "0000";
    // Eleven digits but starting with 2; the next line has the right start and only ten digits.
    // Both carry the correct picture code, so the number alone causes the refusal.
    EXPECT_EQ(client.post("/hang/api/get_code", {{"num", "23812345678"}, {"verify", code}}).msg(), "手机号格式不正确！");
    EXPECT_EQ(client.post("/hang/api/get_code", {{"num", "1381234567"}, {"verify", code}}).ret(), 1);
    EXPECT_EQ(client.post("/hang/api/get_code", {{"num", "13812345678"}, {"verify", wrong}}).msg(), "图片验证码错误");
    EXPECT_EQ(client.post("/hang/api/get_code", {{"num", "demo"}, {"verify", code}}).ret(), 1);
    // The same picture code is accepted here after four refused requests, so a refused request
    // must not use it up.
    Reply sent = client.post("/hang/api/get_code", {{"num", "13812345678"}, {"verify", code}});
    ASSERT_EQ(sent.ret(), 0) << sent.body;
    const std::string sms = loggedCode("SMS code for 13812345678: ([0-9]{6})");
    ASSERT_EQ(sms.size(), 6u);
    EXPECT_EQ(client.post("/hang/api/get_code", {{"num", "13812345678"}, {"verify", code}}).ret(), 1) << "resent too soon";

    // Another client (another cookie) cannot use these codes.
    TestClient stranger(port());
    // The second client fetches a picture code of its own, so it has a valid cookie; what is
    // refused is the use of codes issued to somebody else.
    stranger.get("/hang/api/verify?verify_id=1");
    EXPECT_EQ(stranger.post("/hang/login/reg", {{"password", "secret99"}, {"phone", "13812345678"}, {"phone_code", sms}, {"verify", code}})
                  .ret(),
              1);

    // Chosen like the wrong picture code, so it can never equal the SMS code that was issued.
    const std::string wrongSms = sms == "000000" ? "111111" : "000000";
    EXPECT_EQ(client.post("/hang/login/reg", {{"password", "secret99"}, {"phone", "13812345678"}, {"phone_code", wrongSms}, {"verify", code}}).ret(), 1);
    // A password of five characters is refused even with correct codes.
    EXPECT_EQ(client.post("/hang/login/reg", {{"password", "12345"}, {"phone", "13812345678"}, {"phone_code", sms}, {"verify", code}}).ret(), 1);
    // Succeeds with the same SMS code after one wrong code and one short password, so those
    // refusals must leave the code usable.
    Reply done = client.post("/hang/login/reg", {{"password", "secret99"}, {"phone", "13812345678"}, {"phone_code", sms}, {"verify", code}});
    ASSERT_EQ(done.ret(), 0) << done.body;

    TestClient user(port());
    // The phone number serves as the user name, and a fresh account reports the same 1970-01-01
    // date as one that never bought membership.
    Reply signIn = user.signIn("13812345678", "secret99");
    ASSERT_EQ(signIn.ret(), 0) << signIn.body;
    EXPECT_EQ(signIn.json["ret_data"]["info"]["vip_time"].asString(), "1970-01-01");

    TestClient again(port());
    // Uses a new client and new codes, so the number being registered already is the only reason
    // left to refuse.
    Reply duplicate = registerAccount(again, "13812345678", "another1");
    EXPECT_EQ(duplicate.ret(), 1);
    EXPECT_NE(duplicate.msg().find("已注册"), std::string::npos) << duplicate.msg();
}

TEST_F(DevServiceTest, SessionRequiredEndpoints) {
    // Each path is posted twice, first without a session and then with one. The empty session_id
    // fields are filled in before the second round.
    const std::vector<std::pair<std::string, FormFields>> endpoints = {
        {"/hang/newpc/notice", {}},
        {"/hang/newpc/update_notice", {{"id", "101"}}},
        {"/hang/newpc/check_terminal_redis", {{"num", "1"}}},
        {"/hang/newpc/record", {{"record", "[]"}}},
        {"//hang/newpc/user_info", {{"platform", "pc"}, {"session_id", ""}}},
        {"//hang/newpc/terminal_ping_redis", {{"platform", "pc"}, {"session_id", ""}}},
    };
    TestClient client(port());
    for (const auto& [path, fields] : endpoints) {
        Reply reply = client.post(path, fields);
        EXPECT_EQ(reply.ret(), 1) << path;
        EXPECT_EQ(reply.json["code"].asInt(), 401) << path;
    }
    ASSERT_EQ(client.signIn("demo_vip", "Nv-vip-2026").ret(), 0);
    // Taken by value, because the fields are edited below and the list itself is const.
    for (auto [path, fields] : endpoints) {
        for (auto& f : fields)
            if (f.key == "session_id") f.value = client.sessionId;
        Reply reply = client.post(path, fields);
        EXPECT_EQ(reply.ret(), 0) << path << " " << reply.body;
    }

    // The same session from another device, with the wrong user id, or a different session_id field.
    TestClient thief(port(), kOtherDevice);
    // Session, user id and name are all correct here; only the device differs. The refusal shows
    // that a session belongs to the device that signed in.
    thief.sessionId = client.sessionId;
    thief.userId = client.userId;
    thief.userName = client.userName;
    EXPECT_EQ(thief.post("/hang/newpc/notice").ret(), 1);
    // A copy of the signed-in client in which only the user id is changed.
    TestClient wrongUid = client;
    wrongUid.userId = "999";
    EXPECT_EQ(wrongUid.post("/hang/newpc/notice").ret(), 1);
    // The client's own session is live, but the session_id field names another one, and the two
    // have to agree.
    EXPECT_EQ(client.post("//hang/newpc/user_info", {{"platform", "pc"}, {"session_id", std::string(32, 'a')}}).ret(), 1);

    // Sign-out through the worker ("platform", "session_id") ends the session.
    EXPECT_EQ(client.post("//hang/server/login_out", {{"platform", "pc"}, {"session_id", client.sessionId}}).ret(), 0);
    // The client still sends its old session id; code 401 shows that the service has dropped the
    // session.
    EXPECT_EQ(client.post("/hang/newpc/notice").json["code"].asInt(), 401);

    // Sign-out at exit ("username", "session_id").
    ASSERT_EQ(client.signIn("demo_vip", "Nv-vip-2026").ret(), 0);
    EXPECT_EQ(client.post("/hang/server/login_out", {{"username", "demo_vip"}, {"session_id", client.sessionId}}).ret(), 0);
    EXPECT_EQ(client.post("/hang/newpc/notice").ret(), 1);
}

// Two levels of error are kept apart: a body that cannot be read as a form gives HTTP 400, while a
// readable form with an unusable value gives 200. In both cases the JSON has ret 1 and a message.
TEST_F(DevServiceTest, MalformedBodiesGetClearErrors) {
    TestClient client(port());
    ASSERT_EQ(client.signIn("demo_vip", "Nv-vip-2026").ret(), 0);
    struct Case {
        const char* path;
        std::string body;
        std::string type;
        int status;
    };
    // %zz is not a percent escape. The second record body decodes to [{"procname":1}], which is
    // valid JSON with a number where a name belongs.
    const Case cases[] = {
        {"/hang/login/index", "username=%zz", "application/x-www-form-urlencoded", 400},
        {"/hang/login/index", "{\"username\":\"demo_vip\"}", "application/json", 400},
        {"/hang/newpc/record", "record=not%20json", "application/x-www-form-urlencoded", 200},
        {"/hang/newpc/record", "record=%5B%7B%22procname%22%3A1%7D%5D", "application/x-www-form-urlencoded", 200},
        {"/hang/newpc/check_terminal_redis", "num=abc", "application/x-www-form-urlencoded", 200},
        {"/hang/newpc/check_terminal_redis", "num=-1", "application/x-www-form-urlencoded", 200},
        {"/hang/newpc/update_notice", "id=", "application/x-www-form-urlencoded", 200},
        {"/hang/newpc/feedback", "category=9&content=x", "application/x-www-form-urlencoded", 200},
    };
    for (const Case& c : cases) {
        Reply reply = client.postWithHeaders(c.path, client.signedHeaders(), c.body, c.type);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(reply.ret(), 1) << c.path << " " << c.body;
        EXPECT_FALSE(reply.msg().empty()) << c.path;
    }
    // 2 << 20 is 2097152, so the body is a little over 2 MiB and must be turned away with 413.
    Reply huge = client.postWithHeaders("/hang/newpc/feedback", client.signedHeaders(),
                                        "category=1&content=" + std::string(2 << 20, 'x'));
    EXPECT_EQ(huge.status, 413);
    // The service still answers afterwards.
    EXPECT_EQ(client.post("/hang/newpc/notice").ret(), 0);
}

// An unknown path gives 404, a known path with the wrong method 405, and API paths still answer in
// the usual JSON form so that the client can show the message.
TEST_F(DevServiceTest, UnknownPathsAndWrongMethods) {
    TestClient client(port());
    Reply unknown = client.post("/hang/newpc/nothing_here");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.ret(), 1);
    EXPECT_NE(unknown.msg().find("/hang/newpc/nothing_here"), std::string::npos);

    Reply get = client.get("/hang/login/index");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.ret(), 1);
    EXPECT_EQ(client.request("PUT", "/hang/newpc/online").status, 405);
    EXPECT_EQ(client.request("DELETE", "/hang/newpc/online").status, 405);
    // The picture code is served for GET, as the registration test uses it, so here POST is the
    // wrong method.
    EXPECT_EQ(client.post("/hang/api/verify").status, 405);

    // A path that climbs out of /static must end in 404 and not reach a file.
    EXPECT_EQ(client.get("/static/../service.db", false).status, 404);
    EXPECT_EQ(client.get("/pages/nothing", false).status, 404);
    // The worker's double slash reaches the same endpoint.
    Reply page = client.post("//hang/login/jump_url", {{"action", "help"}, {"platform", "pc"}, {"session_id", ""}});
    EXPECT_EQ(page.ret(), 0);
    EXPECT_EQ(page.json["ret_data"]["url"].asString(), m_service->baseUrl() + "/pages/help");
}

TEST_F(DevServiceTest, ConcurrentClients) {
    // Must stay at 16 or below, because the thread number picks one hex digit for the device id.
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value since the loop changes it while threads are starting; the rest is
        // shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // 30 fixed characters, one digit for the thread and a final 0 make a 32-character id;
            // thread 3 ends in "30". All threads use the same account on different devices, so
            // their sessions must live side by side.
            std::string device = "0123456789abcdef0123456789abcd" + std::string(1, "0123456789abcdef"[t]) + "0";
            TestClient client(port(), device);
            if (client.signIn("demo_vip", "Nv-vip-2026").ret() != 0) ++failures;
            for (int i = 0; i < kRounds; ++i) {
                if (client.post("//hang/newpc/terminal_ping_redis", {{"platform", "pc"}, {"session_id", client.sessionId}}).ret() != 0)
                    ++failures;
                // Odd rounds ask for online3 and even rounds for yx_exe, so large and small
                // content replies mix with the session requests.
                if (client.post(i % 2 ? "/hang/newpc/online3" : "/hang/newpc/yx_exe").ret() != 0) ++failures;
                if (client.post("/hang/newpc/notice").ret() != 0) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Threads only count failures, and this one check covers them all: 1 sign-in and 12 * 3
    // requests for each of 8 threads, 296 requests.
    EXPECT_EQ(failures.load(), 0);
}

// Text with quotes and SQL in it must be treated as data on both ways in: it matches no account at
// sign-in, and it comes back from the database character for character.
TEST_F(DevServiceTest, InjectionLookingInputIsStoredLiterally) {
    TestClient client(port());
    const std::string sneaky = "x'); DROP TABLE accounts; --";
    EXPECT_EQ(client.signIn("demo_vip' OR '1'='1", "anything' OR '1'='1").ret(), 1);
    EXPECT_EQ(client.post("/hang/newpc/feedback", {{"category", "3"}, {"type", "端游"}, {"content", sneaky}}).ret(), 0);
    ASSERT_EQ(client.signIn("demo_vip", "Nv-vip-2026").ret(), 0);
    const std::string record = R"([{"username":"demo_vip","procname":"a'; DELETE FROM usage_records; --","ip":"1.2.3.4",)"
                               R"("area":"广州电信","begintime":1700000000,"timeused":90}])";
    EXPECT_EQ(client.post("/hang/newpc/record", {{"record", record}}).ret(), 0);

    // Comparing the whole list also proves that exactly one row was written and that the text was
    // not escaped or cut.
    EXPECT_EQ(m_service->store().feedbackContents(), std::vector<std::string>{sneaky});
    EXPECT_EQ(m_service->store().usageProcessNames(), std::vector<std::string>{"a'; DELETE FROM usage_records; --"});
    // The accounts table still exists and has its rows, so the DROP TABLE text was not run.
    EXPECT_GE(m_service->store().rowCount("accounts"), 9);
}

TEST_F(DevServiceTest, RestartKeepsRegisteredAccountAndPasswordsAreHashed) {
    TestClient client(port());
    ASSERT_EQ(registerAccount(client, "13900001111", "Keep-me-7").ret(), 0);
    // Opens the same database file again, normally on another port, which is why the next client
    // is created after this call.
    startService();
    TestClient later(port());
    EXPECT_EQ(later.signIn("13900001111", "Keep-me-7").ret(), 0);
    // Differs only in the case of the first letter, so the password check must be case-sensitive.
    EXPECT_EQ(later.signIn("13900001111", "keep-me-7").ret(), 1);
    m_service.reset();  // closes the file

    std::string bytes;
    // SQLite may keep recent writes in the -wal file beside the database, so both are searched. If
    // that file does not exist, it simply adds nothing.
    for (const char* name : {"service.db", "service.db-wal"}) {
        std::ifstream in(m_folder / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        bytes += text.str();
    }
    // The phone number is stored as plain text, so finding it proves that the search reads real
    // data; only then does not finding the passwords mean anything.
    EXPECT_NE(bytes.find("13900001111"), std::string::npos);
    EXPECT_EQ(bytes.find("Keep-me-7"), std::string::npos);
    EXPECT_EQ(bytes.find("Nv-vip-2026"), std::string::npos);
}

// Follows one account with 5 processes on two devices. Each request states how many processes the
// device wants in total, not how many more, and allnum is the sum over the devices.
TEST_F(DevServiceTest, ProcessCountIsEnforcedPerAccountAndDevice) {
    TestClient first(port());
    TestClient second(port(), kOtherDevice);
    ASSERT_EQ(first.signIn("demo_vip", "Nv-vip-2026").ret(), 0);  // 5 processes bought
    ASSERT_EQ(second.signIn("demo_vip", "Nv-vip-2026").ret(), 0);

    // Returns the whole JSON, because localnum stands beside ret_data and not inside it.
    auto check = [](TestClient& c, int n) { return c.post("/hang/newpc/check_terminal_redis", {{"num", std::to_string(n)}}).json; };
    Json::Value r = check(first, 3);
    EXPECT_EQ(r["ret"].asInt(), 0);
    EXPECT_EQ(r["code"].asInt(), 1);
    EXPECT_EQ(r["ret_data"]["allnum"].asString(), "3");
    EXPECT_EQ(r["localnum"].asString(), "3");

    r = check(second, 3);  // 3 + 3 > 5
    // Being over the limit is not an error: ret stays 0 and code 0 carries the refusal. The
    // device's earlier count, here 0, is kept, so allnum remains 3.
    EXPECT_EQ(r["ret"].asInt(), 0);
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_EQ(r["ret_data"]["allnum"].asString(), "3");
    EXPECT_EQ(r["localnum"].asString(), "0");

    // 3 + 2 is exactly 5, so the limit itself is still allowed.
    r = check(second, 2);
    EXPECT_EQ(r["code"].asInt(), 1);
    EXPECT_EQ(r["ret_data"]["allnum"].asString(), "5");
    EXPECT_EQ(r["localnum"].asString(), "2");

    Reply ping = second.post("//hang/newpc/terminal_ping_redis", {{"platform", "pc"}, {"session_id", second.sessionId}});
    EXPECT_EQ(ping.json["ret_data"]["allnum"].asString(), "5");

    r = check(first, 1);  // fewer is always accepted
    EXPECT_EQ(r["code"].asInt(), 1);
    // The new count replaces the old one: 1 for this device plus 2 for the other gives 3.
    EXPECT_EQ(r["ret_data"]["allnum"].asString(), "3");

    // Signing out gives back the process this device held, so the total falls from 3 to the 2 of
    // the other device.
    EXPECT_EQ(first.post("//hang/server/login_out", {{"platform", "pc"}, {"session_id", first.sessionId}}).ret(), 0);
    ping = second.post("//hang/newpc/terminal_ping_redis", {{"platform", "pc"}, {"session_id", second.sessionId}});
    EXPECT_EQ(ping.json["ret_data"]["allnum"].asString(), "2");

    TestClient expired(port());
    ASSERT_EQ(expired.signIn("demo_expired", "Nv-expired-2026").ret(), 0);
    // One process is within the number bought, so the refusal comes from the expired membership,
    // and it needs a message for the user.
    r = check(expired, 1);
    EXPECT_EQ(r["ret"].asInt(), 0);
    EXPECT_EQ(r["code"].asInt(), 0);
    EXPECT_FALSE(r["msg"].asString().empty());
}

// The token is the session id passed through scrambleText. Unlike the replies checked elsewhere,
// code is a word or digit in a string here.
TEST_F(DevServiceTest, AccountCheckTakesTheScrambledSession) {
    struct Case {
        const char* user;
        const char* password;
        int ret;
        const char* code;
    };
    // Membership decides the answer: a running one gives ret 0, while an expired one and one never
    // bought both give "recharge".
    for (const Case& c : {Case{"demo_vip", "Nv-vip-2026", 0, "0"}, Case{"demo_expired", "Nv-expired-2026", 1, "recharge"},
                          Case{"demo_new", "Nv-new-2026", 1, "recharge"}}) {
        TestClient client(port());
        ASSERT_EQ(client.signIn(c.user, c.password).ret(), 0);
        Reply reply = client.post("/index.php/api/account/chk_account_enable", {{"token", scrambleText(client.sessionId)}});
        EXPECT_EQ(reply.ret(), c.ret) << c.user;
        EXPECT_EQ(reply.json["code"].asString(), c.code) << c.user;
    }
    TestClient client(port());
    // This token is scrambled correctly but names no session; the one below was never scrambled.
    // Both get "timeout", so the client needs to handle only one case.
    Reply stale = client.post("/index.php/api/account/chk_account_enable", {{"token", scrambleText(std::string(32, 'a'))}});
    EXPECT_EQ(stale.ret(), 1);
    EXPECT_EQ(stale.json["code"].asString(), "timeout");
    EXPECT_EQ(client.post("/index.php/api/account/chk_account_enable", {{"token", "garbage"}}).json["code"].asString(), "timeout");
}

TEST_F(DevServiceTest, NoticesKeepReadMarksPerAccount) {
    TestClient client(port());
    ASSERT_EQ(client.signIn("demo_soon", "Nv-soon-2026").ret(), 0);
    Reply list = client.post("/hang/newpc/notice");
    ASSERT_EQ(list.ret(), 0);
    // At least two notices are needed, so that one can be marked as read while another stays
    // unread.
    ASSERT_GE(list.json["ret_data"].size(), 2u);
    for (const auto& n : list.json["ret_data"]) {
        EXPECT_EQ(n["read"].asInt(), 0);
        for (const char* member : {"id", "title", "content", "create_time"}) EXPECT_TRUE(n.isMember(member));
    }
    EXPECT_EQ(client.post("/hang/newpc/update_notice", {{"id", "102"}}).ret(), 0);
    // Marking the same notice again must succeed too; only an id that does not exist is refused.
    EXPECT_EQ(client.post("/hang/newpc/update_notice", {{"id", "102"}}).ret(), 0);
    EXPECT_EQ(client.post("/hang/newpc/update_notice", {{"id", "999"}}).ret(), 1);
    for (const auto& n : client.post("/hang/newpc/notice").json["ret_data"])
        EXPECT_EQ(n["read"].asInt(), n["id"].asInt() == 102 ? 1 : 0);

    TestClient other(port());
    ASSERT_EQ(other.signIn("demo_vip", "Nv-vip-2026").ret(), 0);
    for (const auto& n : other.post("/hang/newpc/notice").json["ret_data"]) EXPECT_EQ(n["read"].asInt(), 0);
}

// Walks through the content a client loads at startup. The checks are mostly lower limits and
// required members, so data may grow, but a truncated file or a missing field is noticed.
TEST_F(DevServiceTest, StartupContentIsComplete) {
    TestClient client(port());
    Reply game = client.post("/hang/newpc/online");
    ASSERT_EQ(game.ret(), 0);
    const std::regex ipv4("^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?)(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$");
    int cities = 0, lines = 0;
    // Three levels deep: provinces hold cities under "data", and cities hold lines under "data"
    // again.
    for (const auto& province : game.json["ret_data"]) {
        EXPECT_FALSE(province["province"].asString().empty());
        for (const auto& city : province["data"]) {
            ++cities;
            for (const auto& line : city["data"]) {
                ++lines;
                EXPECT_TRUE(std::regex_match(line["ip"].asString(), ipv4)) << line["ip"].asString();
                for (const char* member : {"id", "region_id", "city_id", "region", "city", "port", "app_port", "isp"})
                    ASSERT_TRUE(line.isMember(member)) << member;
            }
        }
    }
    EXPECT_GE(game.json["ret_data"].size(), 30u);
    EXPECT_GE(cities, 300);
    EXPECT_GE(lines, 3000);
    for (const char* path : {"/hang/newpc/online2", "/hang/newpc/online3"}) {
        Reply other = client.post(path);
        EXPECT_EQ(other.ret(), 0) << path;
        EXPECT_GT(other.json["ret_data"].size(), 0u) << path;
    }

    Reply catalogue = client.post("/hang/newpc/yx_exe");
    ASSERT_EQ(catalogue.ret(), 0);
    std::set<int> kinds;
    bool sleepListed = false;
    for (const auto& group : catalogue.json["ret_data"].getMemberNames())
        for (const auto& app : catalogue.json["ret_data"][group]) {
            kinds.insert(app["type"].asInt());
            EXPECT_TRUE(app["true_name"].isArray());
            for (const auto& exe : app["exe_name"]) sleepListed = sleepListed || exe.asString() == "sleep";
        }
    // Compared as a whole set, so a missing type fails and so does an additional one.
    EXPECT_EQ(kinds, (std::set<int>{1, 2, 3}));
    EXPECT_TRUE(sleepListed);

    Reply initial = client.post("/hang/newpc/initial");
    ASSERT_EQ(initial.ret(), 0);
    // The address contains the port chosen at startup, so it cannot be fixed in the data files; it
    // ends in "session_id=" so that the session can be appended.
    EXPECT_EQ(initial.json["ret_data"]["urls"]["pc_pay_url"].asString(), m_service->baseUrl() + "/pages/pay?session_id=");
    EXPECT_EQ(initial.json["ret_data"]["category"][0]["name"].asString(), "游戏缺失");
    EXPECT_FALSE(initial.json["ret_data"]["kefu"]["qq_link"].asString().empty());

    Reply adverts = client.post("/hang/newpc/advert");
    ASSERT_GE(adverts.json["ret_data"].size(), 2u);
    for (const auto& ad : adverts.json["ret_data"]) {
        const std::string img = ad["img_url"].asString();
        // Has to hold before the next line cuts off that many characters to get the path; the
        // picture must then be served by this same service.
        ASSERT_EQ(img.rfind(m_service->baseUrl(), 0), 0u);
        EXPECT_EQ(client.get(img.substr(m_service->baseUrl().size())).body.rfind("\x89PNG", 0), 0u) << img;
    }
    Reply background = client.post("/hang/index/get_pic");
    EXPECT_EQ(background.ret(), 0);
    EXPECT_TRUE(background.json["ret_data"].isString());

    Reply address = client.get("/address.txt", false);
    // The body is the bare address, compared in full, so even a line break at the end would fail.
    EXPECT_EQ(address.body, m_service->baseUrl());
}

TEST_F(DevServiceTest, VersionReplyFollowsTheCommandLine) {
    struct Case {
        UpdateOffer offer;
        int code;
        int force;
    };
    // The tests' own key pair, whatever key this build trusts: the service signs with the
    // key it is given.
    const std::string keyFile = NORVELA_TEST_UPDATE_KEY_FILE;
    // Reads the public half from the same JSON file that is handed to the service as its signing
    // key.
    const std::string testPublicKey = [&] {
        std::ifstream in(keyFile);
        Json::Value key;
        in >> key;
        return key["public_key"].asString();
    }();
    // Stops the test if the key was not read properly, since the signature checks below would then
    // prove nothing.
    ASSERT_EQ(testPublicKey.size(), 64u);
    // No offer gives code 0 and nothing more to check. Optional and forced updates both give code
    // 1 and differ only in force_flag.
    for (const Case& c : {Case{UpdateOffer::None, 0, 0}, Case{UpdateOffer::Optional, 1, 0}, Case{UpdateOffer::Forced, 1, 1}}) {
        // The offer is fixed when the service starts, so each case needs a restart.
        startService(c.offer, keyFile);
        TestClient client(port());
        Reply reply = client.post("/hang/newpc/version");
        ASSERT_EQ(reply.ret(), 0);
        EXPECT_EQ(reply.json["code"].asInt(), c.code);
        if (c.code == 0) continue;
        EXPECT_EQ(reply.json["ret_data"]["force_flag"].asInt(), c.force);
        const std::string url = reply.json["ret_data"]["down_url"].asString();
        ASSERT_EQ(url.rfind(m_service->baseUrl() + "/download/", 0), 0u) << url;
        Reply package = client.get(url.substr(m_service->baseUrl().size()), false);
        EXPECT_EQ(package.status, 200);
        EXPECT_FALSE(package.body.empty());
        // The hash is computed from the bytes that were downloaded, so the reply must describe the
        // package actually served.
        EXPECT_EQ(sha256Hex(package.body), reply.json["ret_data"]["sha256"].asString());
        // Signed with the key the service was given, and no other.
        const std::string signedText = updateSignedText(reply.json["ret_data"]["version"].asString(),
                                                        package.body.size(), sha256Hex(package.body));
        // The signed text is rebuilt from the announced version and the size and hash of the
        // download, so the signature must cover all three.
        EXPECT_TRUE(verifyUpdateSignature(signedText, reply.json["ret_data"]["signature"].asString(), testPublicKey));
        // The same text and signature with a different public key must fail, which shows that the
        // check above does depend on the key.
        EXPECT_FALSE(verifyUpdateSignature(signedText, reply.json["ret_data"]["signature"].asString(),
                                           "a1efc7927137d00e5fbcac9875c037fa6d8e9756f0e731fb2e1df2326819816e"));
    }
}

TEST_F(DevServiceTest, InstallReportsAreStoredAndCounted) {
    TestClient client(port());
    EXPECT_EQ(client.post("/hang/newpc/update_report", {{"from_version", "1.0.0"}, {"to_version", "1.1.0"},
                                                        {"result", "failed"}, {"detail", "sha256 mismatch"}})
                  .ret(),
              0);
    EXPECT_EQ(client.post("/hang/newpc/update_report",
                          {{"from_version", "1.0.0"}, {"to_version", "1.1.0"}, {"result", "ok"}, {"detail", ""}})
                  .ret(),
              0);
    // Anything else is refused and not stored.
    EXPECT_EQ(client.post("/hang/newpc/update_report", {{"from_version", "1.0.0'--"}, {"to_version", "1.1.0"},
                                                        {"result", "ok"}})
                  .ret(),
              1);
    EXPECT_EQ(client.post("/hang/newpc/update_report", {{"from_version", "1.0.0"}, {"to_version", "1.1.0"},
                                                        {"result", "maybe"}})
                  .ret(),
              1);
    // Counts are kept by target version and result. Of the four requests two were valid, and the
    // row count of 2 confirms that the refused ones left nothing behind.
    EXPECT_EQ(m_service->store().updateReportCount("1.1.0", "failed"), 1);
    EXPECT_EQ(m_service->store().updateReportCount("1.1.0", "ok"), 1);
    EXPECT_EQ(m_service->store().rowCount("update_reports"), 2);
}

TEST_F(DevServiceTest, PayPageCallsTheClientAndExtendsMembership) {
    TestClient client(port());
    // The pay page needs a session; the help page, which another test opens with an empty
    // session_id, does not.
    EXPECT_EQ(client.post("//hang/login/jump_url", {{"action", "pay"}, {"platform", "pc"}, {"session_id", ""}}).ret(), 1);
    ASSERT_EQ(client.signIn("demo_new", "Nv-new-2026").ret(), 0);
    Reply jump = client.post("//hang/login/jump_url", {{"action", "pay"}, {"platform", "pc"}, {"session_id", client.sessionId}});
    ASSERT_EQ(jump.ret(), 0) << jump.body;
    const std::string url = jump.json["ret_data"]["url"].asString();
    ASSERT_EQ(url.rfind(m_service->baseUrl(), 0), 0u);
    Reply page = client.get(url.substr(m_service->baseUrl().size()), false);
    EXPECT_EQ(page.status, 200);
    // The client and the page's script meet through these texts, so changing them on the page
    // breaks the payment callback.
    EXPECT_NE(page.body.find("alipay_Jump(a, b)"), std::string::npos);
    EXPECT_NE(page.body.find("notifyClient(\"pay_status\", \"success\")"), std::string::npos);
    EXPECT_NE(page.body.find("demo_new"), std::string::npos);

    // An advert link opened with "&token=" shows the same account.
    const std::string advertLink = m_service->data().advertReply["ret_data"][0]["url"].asString();
    // The token is added with "&", so the link in the advert data must already contain a query.
    Reply fromAdvert = client.get(advertLink.substr(m_service->baseUrl().size()) + "&token=" + client.sessionId, false);
    EXPECT_NE(fromAdvert.body.find("demo_new"), std::string::npos);
    // An address that names no live session is never written into the page.
    EXPECT_EQ(client.get("/pages/pay?token=%3Cb%3Einjected", false).body.find("injected"), std::string::npos);

    TestClient browser(port());
    // Sent without signed headers, as a browser would send it; the session_id in the form is what
    // names the account to extend.
    Reply paid = browser.postWithHeaders("/pages/pay/confirm", {}, "session_id=" + client.sessionId + "&plan=month");
    ASSERT_EQ(paid.ret(), 0) << paid.body;
    Reply info = client.post("//hang/newpc/user_info", {{"platform", "pc"}, {"session_id", client.sessionId}});
    const Json::Value& account = info.json["ret_data"]["info"];
    EXPECT_NE(account["vip_time"].asString(), "1970-01-01");
    // A month is 30 days, 2592000 seconds, counted from the time of payment because the account
    // had no membership before. The 5 seconds allow for the time between the payment and this
    // request.
    EXPECT_NEAR(static_cast<double>(account["viptime"].asInt64() - account["curtime"].asInt64()), 30.0 * 86400, 5);
    EXPECT_EQ(browser.postWithHeaders("/pages/pay/confirm", {}, "session_id=nope&plan=month").ret(), 1);
}

TEST_F(DevServiceTest, FeedbackAndUsageRecordsAreKept) {
    TestClient client(port());
    // Feedback is accepted before sign-in, with an empty session_id; the second message further
    // down comes from a signed-in user.
    EXPECT_EQ(client.post("//hang/newpc/feedback", {{"category", "1"}, {"game_name", "新游戏"}, {"type", "手游"},
                                                     {"platform", "pc"}, {"session_id", ""}}).ret(), 0);
    ASSERT_EQ(client.signIn("demo_vip", "Nv-vip-2026").ret(), 0);
    EXPECT_EQ(client.post("//hang/newpc/feedback", {{"category", "2"}, {"content", "线路延迟高"}, {"platform", "pc"},
                                                     {"session_id", client.sessionId}}).ret(), 0);
    EXPECT_EQ(m_service->store().rowCount("feedback"), 2);
    // Indented JSON with line breaks, which has to survive form encoding and still parse.
    const std::string record =
        "[\n   {\n      \"area\" : \"广州电信\",\n      \"begintime\" : 1700000000,\n      \"ip\" : \"113.1.2.3\",\n"
        "      \"procname\" : \"sleep\",\n      \"timeused\" : 90,\n      \"username\" : \"demo_vip\"\n   }\n]\n";
    Reply stored = client.post("/hang/newpc/record", {{"record", record}});
    EXPECT_EQ(stored.ret(), 0) << stored.body;
    EXPECT_EQ(m_service->store().usageProcessNames(), std::vector<std::string>{"sleep"});
}

TEST_F(DevServiceTest, FailedSignInsBackOffPerAccountAndTheRightPasswordWaitsToo) {
    TestClient client(port());
    // The first five failures get the ordinary message; the hold shows only from the sixth attempt
    // on.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.signIn("demo_new", "wrong-password").msg(), "账号或密码错误") << i;
    // The password is right this time. If it were let through, the waiting time would not slow
    // down guessing.
    const Reply held = client.signIn("demo_new", "Nv-new-2026");
    EXPECT_EQ(held.ret(), 1);
    EXPECT_NE(held.msg().find("登录失败次数过多"), std::string::npos) << held.body;
    TestClient other(port(), kOtherDevice);
    EXPECT_NE(other.signIn("demo_new", "Nv-new-2026").ret(), 0) << "the account waits, whoever asks";
    EXPECT_EQ(other.signIn("demo_vip", "Nv-vip-2026").ret(), 0) << "other accounts are not held up";
}

TEST_F(DevServiceTest, FeedbackAndUsageRecordsHaveADailyQuotaPerDevice) {
    TestClient client(port());
    ASSERT_EQ(client.signIn("demo_vip", "Nv-vip-2026").ret(), 0);
    const FormFields message = {{"category", "2"}, {"content", "x"}, {"platform", "pc"}, {"session_id", client.sessionId}};
    for (int i = 0; i < kFeedbackPerDay; ++i) ASSERT_EQ(client.post("//hang/newpc/feedback", message).ret(), 0) << i;
    const Reply refused = client.post("//hang/newpc/feedback", message);
    EXPECT_EQ(refused.ret(), 1);
    // The refused message must not have been stored, so the table holds exactly the quota.
    EXPECT_EQ(m_service->store().rowCount("feedback"), kFeedbackPerDay);
    TestClient other(port(), kOtherDevice);
    // A second device still gets through, and without signing in, so the quota counts by device.
    EXPECT_EQ(other.post("//hang/newpc/feedback", {{"category", "1"}, {"platform", "pc"}, {"session_id", ""}}).ret(), 0);

    std::string record = "[";
    constexpr int kPerRequest = 50;  // form bodies stay under cpp-httplib's 8 KiB limit for them
    for (int i = 0; i < kPerRequest; ++i) record += std::string(i ? "," : "") + R"({"begintime":1700000000,"timeused":1})";
    record += "]";
    // The division drops any remainder, so the daily limit has to be a multiple of 50; otherwise
    // the quota would not be full and the single record after the loop would be accepted.
    for (int i = 0; i < kUsageRecordsPerDay / kPerRequest; ++i) {
        const Reply kept = client.post("/hang/newpc/record", {{"record", record}});
        ASSERT_EQ(kept.ret(), 0) << i << " " << kept.body;
    }
    EXPECT_EQ(client.post("/hang/newpc/record", {{"record", R"([{"begintime":1700000000,"timeused":1}])"}}).ret(), 1);
}

// Stops one password check in the middle of its hash and then asks the store something else. If
// hashing held the store's lock, the second question could not be answered until the first was
// done.
TEST_F(DevServiceTest, PasswordHashingRunsOutsideTheStoreLock) {
    std::mutex gateLock;
    std::condition_variable gateChanged;
    // Both flags are guarded by gateLock: inHash tells the test that hashing has begun, release
    // lets the hash go on.
    bool inHash = false, release = false;
    // Called from within the hash. It refers to local variables of this test, so it must be
    // removed before they go out of scope.
    setHashHookForTests([&] {
        std::unique_lock guard(gateLock);
        if (release) return;
        inHash = true;
        gateChanged.notify_all();
        // Waiting gives up gateLock, which lets the test thread see inHash and later set release.
        gateChanged.wait(guard, [&] { return release; });
    });
    // The name belongs to no account, yet the test expects the hook to be reached, so unknown
    // names must go through hashing as well.
    auto check = std::async(std::launch::async, [&] { return m_service->store().checkPassword("nobody-here", "x"); });
    {
        std::unique_lock guard(gateLock);
        ASSERT_TRUE(gateChanged.wait_for(guard, std::chrono::seconds(10), [&] { return inHash; }));
    }
    // While one sign-in hashes, the store still answers others.
    auto lookup = std::async(std::launch::async, [&] { return m_service->store().accountByName("demo_vip"); });
    // The limited wait turns a blocked store into a failed check instead of a test that hangs.
    const bool answered = lookup.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
        // Release comes before the results are checked, so that both tasks can finish whatever the
        // answer was.
        std::lock_guard guard(gateLock);
        release = true;
        gateChanged.notify_all();
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(lookup.get().has_value());
    EXPECT_FALSE(check.get().has_value());
    // Both results have been collected by now, so no hash is still inside the hook when it is
    // removed.
    setHashHookForTests({});
}

}  // namespace
}  // namespace norvela::devservice

namespace norvela::devservice {
namespace {

// Damages one file at a time in a copy of the data folder. start() must return false with an error
// text, so whoever edits the data learns what to repair.
TEST(DevServiceStart, DamagedDataFolderIsAClearError) {
    const fs::path folder = fs::temp_directory_path() / ("norvela-devservice-data-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "data");
    fs::copy(NORVELA_DEVSERVICE_SOURCE_DATA, folder / "data", fs::copy_options::recursive);
    // mention is the text the error must contain; an empty one is found in any string, so that
    // case checks only that the start is refused.
    struct Case {
        const char* file;
        const char* content;
        const char* mention;
    };
    // In order: JSON that breaks off, valid JSON whose id is an object where a plain value
    // belongs, and an account with an empty user name.
    for (const Case& c : {Case{"notices.json", "[{\"id\": ", "notices.json"},
                          Case{"notices.json", "[{\"id\": {\"x\": 1}}]", ""},
                          Case{"demo_accounts.json", "[{\"username\": \"\"}]", "demo_accounts.json"}}) {
        fs::copy_file(fs::path(NORVELA_DEVSERVICE_SOURCE_DATA) / c.file, folder / "data" / c.file,
                      fs::copy_options::overwrite_existing);
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the service reads it.
        std::ofstream(folder / "data" / c.file, std::ios::trunc) << c.content;
        DevServiceOptions options;
        options.port = 0;
        options.dbPath = (folder / "service.db").string();
        options.dataDir = (folder / "data").string();
        options.log = [](std::string_view) {};
        DevService service(options);
        std::string error;
        EXPECT_FALSE(service.start(&error)) << c.content;
        EXPECT_NE(error.find(c.mention), std::string::npos) << error;
        // Puts the good file back, so that the next case fails because of its own damage alone.
        fs::copy_file(fs::path(NORVELA_DEVSERVICE_SOURCE_DATA) / c.file, folder / "data" / c.file,
                      fs::copy_options::overwrite_existing);
    }
    // Here the data folder does not exist at all, and the error must name the path that was tried.
    DevServiceOptions options;
    options.port = 0;
    options.dbPath = (folder / "service.db").string();
    options.dataDir = (folder / "nowhere").string();
    DevService missing(options);
    std::string error;
    EXPECT_FALSE(missing.start(&error));
    EXPECT_NE(error.find("nowhere"), std::string::npos) << error;
    fs::remove_all(folder);
}

// The program as the README runs it: first line "listening on PORT", then it serves.
TEST(DevServiceProgram, PrintsItsPortAndServes) {
    const fs::path folder = fs::temp_directory_path() / ("norvela-devservice-program-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // popen gives no process id, so the shell prints its own and then uses exec, which replaces
    // the shell and keeps the id. The first line read is therefore the id of the service itself.
    const std::string command = "sh -c 'echo $$; exec \"" NORVELA_DEVSERVICE_PROGRAM "\" --port 0 --db \"" +
                                (folder / "p.db").string() + "\"'";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    const int pid = std::atoi(line);
    // The second line comes from the program. Reading it also waits until the service is
    // listening, so the requests below do not come too early.
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    int port = 0;
    EXPECT_EQ(std::sscanf(line, "listening on %d", &port), 1) << line;
    // If no port was read the requests are skipped, but the process is still stopped and collected
    // below.
    if (port > 0) {
        testing::TestClient client(port);
        EXPECT_EQ(client.get("/address.txt", false).body, "http://127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(client.signIn("demo_vip", "Nv-vip-2026").ret(), 0);
    }
    ::kill(pid, SIGTERM);
    // Reads until the program has closed its output, so it is never left writing to a pipe nobody
    // empties while it shuts down.
    while (std::fgets(line, sizeof line, out)) {
    }
    // Zero means the program caught SIGTERM and exited normally; being killed by the signal would
    // give another status.
    EXPECT_EQ(::pclose(out), 0);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace norvela::devservice
