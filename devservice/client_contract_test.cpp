// The client's own service library (libcurl transport, signed headers, cookie file) against
// the development service: both sides were written from the same rules, separately, so this
// is where a disagreement would show.
#include "devservice/dev_service.h"

#include "app/client_state.h"
#include "service/api_response.h"
#include "service/endpoints.h"
#include "service/http_transport.h"
#include "service/test_support/recording_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>

namespace norvela::devservice {
namespace {

namespace fs = std::filesystem;

Json::Value parsed(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string error;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &error)) return Json::Value();
    return value;
}

// Each test gets a real service on its own port, with a fresh folder and database, and the
// process-wide ClientState is pointed at it. Requests then go over HTTP exactly as the client
// library sends them.
class ClientContract : public ::testing::Test {
protected:
    void SetUp() override {
        curl_global_init(CURL_GLOBAL_ALL);
        m_previousFolder = fs::current_path();
        // The process id keeps parallel test runs apart, and remove_all clears what an earlier
        // process with the same id may have left.
        m_folder = fs::temp_directory_path() / ("norvela-client-contract-" + std::to_string(::getpid()));
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        fs::current_path(m_folder);  // the cookie file is named by the device id, in the current folder

        DevServiceOptions options;
        // Port 0 lets the system pick a free port, so the address is known only after start() and
        // is read from baseUrl() below.
        options.port = 0;
        options.dbPath = (m_folder / "service.db").string();
        options.dataDir = NORVELA_DEVSERVICE_SOURCE_DATA;
        // The service can call this from its own threads while a test reads m_log, hence the lock.
        // It captures the fixture, so the service must be gone before the fixture's members are
        // destroyed; TearDown sees to that.
        options.log = [this](std::string_view line) {
            std::lock_guard guard(m_logLock);
            m_log.emplace_back(line);
        };
        m_service = std::make_unique<DevService>(options);
        std::string error;
        ASSERT_TRUE(m_service->start(&error)) << error;

        auto& state = ClientState::instance();
        state.authName = "pmrwdx";
        state.oem = "tovasker";
        state.deviceId = "5f0c3e1d2b4a69788796a5b4c3d2e1f0";
        state.unionId = state.deviceId;
        const std::string base = m_service->baseUrl();
        state.apiBaseUrl = std::u16string(base.begin(), base.end());
        signOutLocally();
    }
    void TearDown() override {
        signOutLocally();
        // The service goes first because its database lies in the folder removed below; the
        // current folder is also moved out of there before the removal.
        m_service.reset();
        fs::current_path(m_previousFolder);
        fs::remove_all(m_folder);
        curl_global_cleanup();
    }

    // Clears the local identity without telling the service. ClientState outlives each test, so
    // this runs at both ends to keep one test's session out of the next.
    static void signOutLocally() {
        auto& state = ClientState::instance();
        state.setSessionId("");
        state.signedIn = 0;
        state.userId.clear();
        state.userName.clear();
    }
    // Copies the identity from the reply into ClientState. The service compares the user id and
    // name of a request with its session, so this must come before any request that needs one.
    // Widening byte by byte is enough for the plain ASCII names used here.
    static void becomeSignedIn(const SignInReply& reply) {
        auto& state = ClientState::instance();
        state.signedIn = 1;
        state.userId = reply.info.id;
        state.userName = reply.info.username;
        state.accountName = std::u16string(reply.info.username.begin(), reply.info.username.end());
    }

    // Searches from the newest line back, so that the latest code wins when several were issued,
    // and returns the pattern's first group. The result is empty if no line matches.
    std::string loggedCode(const std::string& pattern) {
        std::lock_guard guard(m_logLock);
        const std::regex re(pattern);
        for (auto it = m_log.rbegin(); it != m_log.rend(); ++it) {
            std::smatch m;
            if (std::regex_search(*it, m, re)) return m[1];
        }
        return {};
    }

    fs::path m_previousFolder;
    fs::path m_folder;
    std::unique_ptr<DevService> m_service;
    std::mutex m_logLock;
    std::vector<std::string> m_log;
};

// Nobody has signed in yet, so these requests must pass the service's checks without a session.
TEST_F(ClientContract, SignedOutStartupRequestsAreAccepted) {
    EXPECT_EQ(parsed(requestInitial())["ret"].asInt(), 0);
    EXPECT_EQ(parsed(requestVersion())["ret"].asInt(), 0);
    EXPECT_EQ(parsed(requestProgramCatalogue())["ret"].asInt(), 0);
    EXPECT_EQ(parsed(requestAdverts())["ret"].asInt(), 0);
    for (int type : {1, 2, 3}) EXPECT_EQ(parsed(requestLineList(type))["ret"].asInt(), 0) << type;
}

TEST_F(ClientContract, SignInSessionRequestsAndSignOut) {
    const SignInReply signIn = readSignInReply(requestSignIn(u"demo_vip", u"Nv-vip-2026"));
    ASSERT_TRUE(signIn.succeeded) << signIn.msg;
    // requestSignIn stores the session id itself; becomeSignedIn adds only the rest.
    EXPECT_EQ(ClientState::instance().sessionIdCopy(), signIn.sessionId);
    becomeSignedIn(signIn);

    const TerminalCheck check = checkTerminalCount(2);
    EXPECT_TRUE(check.allowed) << check.reply;
    EXPECT_EQ(check.allNum, 2);
    EXPECT_EQ(check.localNum, 2);
    EXPECT_EQ(readAccountCheckReply(requestAccountCheck()).ret, 0);
    EXPECT_EQ(parsed(requestNotices())["ret"].asInt(), 0);
    EXPECT_EQ(parsed(requestMarkNoticeRead(101))["ret"].asInt(), 0);
    EXPECT_EQ(parsed(sendUsageRecords(R"([{"username":"demo_vip","procname":"sleep","ip":"1.2.3.4","area":"广州电信",)"
                                      R"("begintime":1700000000,"timeused":5}])"))["ret"].asInt(),
              0);

    EXPECT_EQ(parsed(requestSignOutAtExit())["ret"].asInt(), 0);
    EXPECT_FALSE(checkTerminalCount(1).allowed);  // the session is over
}

// An address file that names the service by its bare address (with a line break after it,
// as files written by hand have): the client signs in there. The form without a port needs
// port 80 on a loopback address of its own, so it runs only where the test may bind that.
TEST_F(ClientContract, BareAddressFileSignsIn) {
    struct Case {
        std::string host;
        int port;
        bool withPort;
    };
    for (const Case& c : {Case{"127.0.0.1", 0, true}, Case{"127.77.25.1", 80, false}}) {
        SCOPED_TRACE(c.host);
        DevServiceOptions options;
        options.host = c.host;
        options.port = c.port;
        // Each case has its own database, so the second service knows nothing of sessions made in
        // the first.
        options.dbPath = (m_folder / ("bare-" + c.host + ".db")).string();
        options.dataDir = NORVELA_DEVSERVICE_SOURCE_DATA;
        options.log = [](std::string_view) {};
        DevService service(options);
        std::string error;
        // Only the case that needs port 80 may fail to start; for the other a failure fails the
        // test.
        if (!service.start(&error)) {
            ASSERT_FALSE(c.withPort) << error;
            std::cout << "[ SKIPPED  ] the bare form without a port: " << error << "\n";
            continue;
        }
        const std::string bare = c.withPort ? c.host + ":" + std::to_string(service.port()) : c.host;
        norvela::testing::RecordingServer addressFile(
            [&](const norvela::testing::RecordedRequest&, int) { return norvela::testing::CannedReply{200, {}, bare + "\r\n"}; });
        ASSERT_TRUE(resolveServiceBaseUrl(addressFile.baseUrl() + "/address.txt"));
        // The expected address has a scheme in front and no line break, although the file holds
        // neither the one nor lacks the other.
        const std::string expected = "http://" + bare;
        EXPECT_EQ(ClientState::instance().apiBaseUrlCopy(), std::u16string(expected.begin(), expected.end()));
        const SignInReply signIn = readSignInReply(requestSignIn(u"demo_vip", u"Nv-vip-2026"));
        EXPECT_TRUE(signIn.succeeded) << signIn.msg;
        // Without a session the account check would only add a second failure to the one already
        // reported.
        if (signIn.succeeded) {
            becomeSignedIn(signIn);
            EXPECT_EQ(readAccountCheckReply(requestAccountCheck()).ret, 0);
        }
        signOutLocally();
    }
}

// Walks through the whole registration: picture code, SMS code, new account, first sign-in. Both
// codes are read from the service's log, which stands in for the person looking at the picture and
// the phone.
TEST_F(ClientContract, RegistrationThroughTheCookieFile) {
    auto picture = requestPictureCode();
    ASSERT_TRUE(picture);
    // A PNG file opens with an 8-byte signature whose second byte is 'P', so more than 8 bytes
    // means there is something after it.
    ASSERT_GT(picture->size(), 8u);
    EXPECT_EQ(picture->at(1), 'P');
    const std::string code = loggedCode("picture code ([0-9]{4}) issued");
    std::u16string code16(code.begin(), code.end());
    Json::Value sms = parsed(requestSmsCode(u"13700001234", code16));
    ASSERT_EQ(sms["ret"].asInt(), 0) << sms["msg"].asString();
    const std::string smsCode = loggedCode("SMS code for 13700001234: ([0-9]{6})");
    // A password with the characters that would break an unescaped form body.
    const std::u16string password = u"a&b=c+d %1";
    Json::Value done = parsed(requestRegistration(password, u"13700001234",
                                                  std::u16string(smsCode.begin(), smsCode.end()), code16));
    ASSERT_EQ(done["ret"].asInt(), 0) << done["msg"].asString();
    // Signing in with the same password shows that it survived the form encoding: a bare & would
    // end the field and a bare + would be read as a space.
    EXPECT_TRUE(readSignInReply(requestSignIn(u"13700001234", password)).succeeded);
}

}  // namespace
}  // namespace norvela::devservice
