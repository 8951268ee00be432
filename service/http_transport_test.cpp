#include "service/http_transport.h"

#include "app/client_state.h"
#include "common/build_config.h"
#include "service/test_support/recording_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace norvela {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

const auto* const kCurl = ::testing::AddGlobalTestEnvironment(new testing::CurlEnvironment);

// Every test runs in its own temporary folder, where the cookie file lands.
class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("norvela-transport-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        m_oldDir = std::filesystem::current_path();
        std::filesystem::current_path(m_dir);
        auto& state = ClientState::instance();
        state.deviceId = "0123456789abcdef0123456789abcdef";
        state.unionId = state.deviceId;
        state.authName = "pmrwdx";
        state.oem = "tovasker";
        state.signedIn = 0;
        state.setSessionId("");
    }
    void TearDown() override {
        std::filesystem::current_path(m_oldDir);
        std::filesystem::remove_all(m_dir);
    }
    static std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

    std::filesystem::path m_dir;
    std::filesystem::path m_oldDir;
};

CannedReply text(std::string body) { return CannedReply{200, {}, std::move(body)}; }

std::vector<std::string> tlHeaderLines(const RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers)
        if (k.rfind("tl-", 0) == 0) out.push_back(k + ":" + v);
    return out;
}

TEST_F(Transport, PostSendsElevenSignedLinesInOrderAndTheJoinedBody) {
    RecordingServer server([](const RecordedRequest&, int) { return text("{\"ret\":0}"); });
    const std::string reply = PostWithCommonHeaders(wide(server.baseUrl() + "/hang/login/index"),
                                                    RequestParams{{u"a", u"1"}, {u"b", u""}});
    EXPECT_EQ(reply, "{\"ret\":0}");
    ASSERT_EQ(server.requestCount(), 1);
    const RecordedRequest r = server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hang/login/index");
    EXPECT_EQ(r.body, "a=1&b=");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    const auto lines = tlHeaderLines(r);
    ASSERT_EQ(lines.size(), 11u);
    const std::vector<std::string> names = {"tl-auth-name", "tl-platform", "tl-version",  "tl-union-id",
                                            "tl-oem",       "tl-session-id", "tl-uid",    "tl-username",
                                            "tl-timestamp", "tl-language",   "tl-sign"};
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(lines[i].substr(0, lines[i].find(':')), names[i]);
    // Signed out: the three session lines still go out, empty.
    EXPECT_EQ(lines[5], "tl-session-id:");
    EXPECT_EQ(lines[6], "tl-uid:");
    EXPECT_EQ(lines[7], "tl-username:");
    EXPECT_NE(r.raw.find("\r\ntl-session-id:\r\n"), std::string::npos);
    EXPECT_EQ(lines[2], "tl-version:28");
    EXPECT_EQ(lines[3], "tl-union-id:0123456789abcdef0123456789abcdef");
}

TEST_F(Transport, FormEncodingKeepsEveryValueInsideItsPair) {
    RecordingServer server;
    PostWithCommonHeaders(wide(server.baseUrl() + "/p"),
                          RequestParams{{u"user", u"&=+ \u4E2D"}, {u"k&=", u"v"}, {u"safe-._~AZaz09", u"x"}});
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests()[0].body, "user=%26%3D%2B%20%E4%B8%AD&k%26%3D=v&safe-._~AZaz09=x");
}

TEST_F(Transport, LargeBodiesArriveWhole) {
    RecordingServer server;
    const std::u16string big(70000, u'x');
    PostWithCommonHeaders(wide(server.baseUrl() + "/p"), RequestParams{{u"record", big}});
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests()[0].body, "record=" + std::string(70000, 'x'));
}

TEST_F(Transport, FormEncodeTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"abc", "abc"}, {"a b", "a%20b"}, {"a+b", "a%2Bb"}, {"100%", "100%25"},
        {std::string("\0x", 2), "%00x"}, {"\xE4\xB8\xAD", "%E4%B8%AD"}, {"/?#", "%2F%3F%23"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(formEncode(in), out) << in;
    EXPECT_EQ(joinFormPairs({{"", ""}, {"", ""}}), "=&=");
}

TEST_F(Transport, EmptyParamsStillPostWithAnEmptyBody) {
    RecordingServer server;
    PostWithCommonHeaders(wide(server.baseUrl() + "/hang/newpc/notice"), RequestParams{});
    PostWithHeaderFields(wide(server.baseUrl() + "/hang/newpc/initial"), RequestParams{});
    ASSERT_EQ(server.requestCount(), 2);
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Content-Length"), "0");
    }
}

TEST_F(Transport, CookiesSetByOneReplyGoOutWithTheNextRequest) {
    RecordingServer server([](const RecordedRequest&, int index) {
        CannedReply reply = text("ok");
        if (index == 0) reply.headers.push_back("Set-Cookie: PHPSESSID=abc123; Path=/");
        return reply;
    });
    const std::u16string url = wide(server.baseUrl() + "/hang/api/verify?verify_id=1");
    ASSERT_TRUE(GetRaw(url).has_value());
    PostWithHeaderFields(wide(server.baseUrl() + "/hang/api/get_code"), RequestParams{{u"num", u"1"}});
    GetSmall(wide(server.baseUrl() + "/address.txt"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].hasHeader("Cookie"));
    EXPECT_EQ(requests[1].header("Cookie"), "PHPSESSID=abc123");
    EXPECT_FALSE(requests[2].hasHeader("Cookie"));  // GetSmall keeps cookies off disk
    EXPECT_TRUE(std::filesystem::exists(ClientState::instance().deviceId));
}

TEST_F(Transport, HeaderFieldsRequestSendsTheLinesKeptInClientState) {
    auto& state = ClientState::instance();
    state.signedIn = 1;
    state.setSessionId("sess-1");
    state.userId = "42";
    state.userName = "player";
    RecordingServer server;
    PostWithHeaderFields(wide(server.baseUrl() + "/hang/newpc/version"), RequestParams{});
    state.signedIn = 0;
    ASSERT_EQ(server.requestCount(), 1);
    std::vector<std::string> kept;
    {
        std::lock_guard guard(state.headerLock);
        kept = state.headerValues;
    }
    EXPECT_EQ(tlHeaderLines(server.requests()[0]), kept);
    EXPECT_EQ(kept[5], "tl-session-id:sess-1");
    EXPECT_EQ(kept[6], "tl-uid:42");
}

TEST_F(Transport, ShortVariantSendsNarrowBytesUnconverted) {
    RecordingServer server;
    const std::string gbk = "\xD6\xD0";  // a code page 936 character, sent as it is
    PostWithCommonHeaders(std::string_view(server.baseUrl() + "/hang/newpc/record"),
                          NarrowRequestParams{{"record", "[{\"n\":\"" + gbk + "\"}]"}});
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests()[0].body, "record=%5B%7B%22n%22%3A%22%D6%D0%22%7D%5D");
    EXPECT_EQ(tlHeaderLines(server.requests()[0]).size(), 11u);
}

TEST_F(Transport, GetRawKeepsBodiesThatFitAndDropsLongerOnes) {
    struct Case {
        size_t size;
        bool expectBytes;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{kRawReplyCapacity, true},
                         Case{kRawReplyCapacity + 1, false}, Case{kRawReplyCapacity * 2, false}}) {
        std::string body(c.size, '\0');
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
        RecordingServer server([&](const RecordedRequest&, int) { return text(body); });
        const auto raw = GetRaw(wide(server.baseUrl() + "/pic.png"));
        ASSERT_EQ(raw.has_value(), c.expectBytes) << c.size;
        if (raw) {
            EXPECT_TRUE(std::string(raw->begin(), raw->end()) == body) << c.size;
        }
        ASSERT_EQ(server.requestCount(), 1);
        const auto r = server.requests()[0];
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(tlHeaderLines(r).size(), 11u);
    }
}

TEST_F(Transport, GetSmallKeepsAtMostItsLimitAndStopsAtAZeroByte) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:1", "http://127.0.0.1:1"},
        {std::string(20000, 'x'), std::string(kSmallReplyLimit, 'x')},
        {std::string(kSmallReplyLimit, 'y'), std::string(kSmallReplyLimit, 'y')},
        {std::string("ab\0cd", 5), "ab"},
        {"", ""},
    };
    for (const auto& [body, expected] : cases) {
        RecordingServer server([&](const RecordedRequest&, int) { return text(body); });
        EXPECT_EQ(GetSmall(wide(server.baseUrl() + "/address.txt")), expected);
        ASSERT_EQ(server.requestCount(), 1);
        EXPECT_TRUE(tlHeaderLines(server.requests()[0]).empty());
    }
}

TEST_F(Transport, FailedConnectionsYieldNothing) {
    const testing::RefusingPort refusing;
    const std::string dead = refusing.baseUrl();
    EXPECT_EQ(PostWithCommonHeaders(wide(dead + "/x"), RequestParams{{u"a", u"1"}}), "");
    EXPECT_EQ(PostWithHeaderFields(wide(dead + "/x"), RequestParams{}), "");
    EXPECT_FALSE(GetRaw(wide(dead + "/x")).has_value());
    EXPECT_EQ(GetSmall(wide(dead + "/x")), "");
}

TEST_F(Transport, CallServiceAddsSessionFieldsAndTwoSlashes) {
    RecordingServer server;
    auto& state = ClientState::instance();
    state.apiBaseUrl = server.wideBaseUrl() + u"/";
    state.setSessionId("sid-9");
    CallService(u"hang/login/jump_url", {{u"zeta", u"z"}, {u"action", u"pay"}});
    ASSERT_EQ(server.requestCount(), 1);
    const auto r = server.requests()[0];
    EXPECT_EQ(r.target, "///hang/login/jump_url");
    EXPECT_EQ(r.body, "action=pay&zeta=z&platform=pc&session_id=sid-9");
}

TEST_F(Transport, EndpointUrlAppendsThePathDirectly) {
    ClientState::instance().apiBaseUrl = u"http://h:1/api";
    EXPECT_EQ(endpointUrl(u"/hang/newpc/online"), u"http://h:1/api/hang/newpc/online");
}

TEST(Ipv4Text, OnlyStrictDottedQuadsPass) {
    for (const char* yes : {"0.0.0.0", "1.2.3.4", "255.255.255.255", "10.0.100.9"}) EXPECT_TRUE(isDottedIpv4(yes)) << yes;
    for (const char* no : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4\n", " 1.2.3.4", "1..3.4",
                           "1.2.3.4.", "a.b.c.d", "1.2.3.1000", "http://1.2.3.4", "1.2.3.-4"})
        EXPECT_FALSE(isDottedIpv4(no)) << no;
}

class BaseUrlDiscovery : public Transport {
protected:
    void TearDown() override {
        setHostRouteHook({});
        Transport::TearDown();
    }
};

TEST_F(BaseUrlDiscovery, AddressFileCases) {
    struct Case {
        std::string file;
        std::u16string base;
        bool routed;
    };
    const std::vector<Case> cases = {
        {"", wide(build::kDefaultBaseUrl), false},
        {"10.1.2.3", u"10.1.2.3", true},
        {"10.1.2.3\n", u"10.1.2.3\n", false},
        {"http://api.example.test", u"http://api.example.test", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> routed;
        setHostRouteHook([&](const std::string& address) { routed.push_back(address); });
        RecordingServer server([&](const RecordedRequest&, int) { return text(c.file); });
        EXPECT_TRUE(resolveServiceBaseUrl(server.baseUrl() + "/address.txt"));
        EXPECT_EQ(ClientState::instance().apiBaseUrl, c.base) << c.file;
        EXPECT_EQ(routed.size(), c.routed ? 1u : 0u) << c.file;
        if (c.routed) {
            EXPECT_EQ(routed[0], c.file);
        }
        ASSERT_EQ(server.requestCount(), 1);
        const std::string target = server.requests()[0].target;
        ASSERT_EQ(target.rfind("/address.txt?time=", 0), 0u) << target;
        const std::string stamp = target.substr(std::string("/address.txt?time=").size());
        EXPECT_FALSE(stamp.empty());
        EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
    }
}

TEST_F(BaseUrlDiscovery, BaseWithATrailingLineBreakStillReachesTheService) {
    RecordingServer api([](const RecordedRequest&, int) { return text("{\"ret\":0}"); });
    RecordingServer addressFile([&](const RecordedRequest&, int) { return text(api.baseUrl() + "\r\n"); });
    resolveServiceBaseUrl(addressFile.baseUrl() + "/address.txt");
    EXPECT_EQ(ClientState::instance().apiBaseUrl, api.wideBaseUrl() + u"\r\n");
    EXPECT_EQ(PostWithHeaderFields(endpointUrl(u"/hang/newpc/initial"), {}), "{\"ret\":0}");
    EXPECT_EQ(CallService(u"hang/x", {}), "{\"ret\":0}");
    ASSERT_EQ(api.requestCount(), 2);
    EXPECT_EQ(api.requests()[0].target, "/hang/newpc/initial");
    EXPECT_EQ(api.requests()[1].target, "//hang/x");
}

}  // namespace
}  // namespace norvela
