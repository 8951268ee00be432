/*
 * Drives the blocking HTTP calls against small servers on the loopback address and checks both
 * ends: what a call returns and what the server recorded. A test starts a server, points
 * ClientState.apiBaseUrl at it where identity matters, makes the call, then reads the recorded
 * requests. That base must be set before the call, because it decides whether the signed lines and
 * the cookies go out. ClientState, the cookies, the working directory and the host-route hook
 * belong to the whole process, so the fixtures reset them around each test and two tests cannot
 * share a process at the same time.
 */
#include "service/http_transport.h"

#include "app/client_state.h"
#include "common/build_config.h"
#include "service/test_support/recording_server.h"
#include "service/transfer_policy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <unistd.h>

namespace norvela {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

// Registered while statics are initialised, so before RUN_ALL_TESTS. googletest takes ownership of
// the object and runs its SetUp ahead of the first test; the variable is there only to make the
// registration happen.
const auto* const kCurl = ::testing::AddGlobalTestEnvironment(new testing::CurlEnvironment);

// Every test runs in its own temporary folder (which must stay empty: cookies stay in
// memory) and starts without cookies.
class Transport : public ::testing::Test {
protected:
    // ClientState is a singleton that outlives a test, so the fields the signed lines depend on
    // are set again here instead of being trusted from the previous test.
    void SetUp() override {
        // The process id keeps two runs of the binary on one machine apart, and the test name
        // keeps the tests of one run apart.
        m_dir = std::filesystem::temp_directory_path() /
                ("norvela-transport-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        m_oldDir = std::filesystem::current_path();
        // Anything written under a relative path now lands in m_dir, which is what lets a test
        // prove that no cookie file appears by finding the folder empty.
        std::filesystem::current_path(m_dir);
        auto& state = ClientState::instance();
        state.deviceId = "0123456789abcdef0123456789abcdef";
        state.unionId = state.deviceId;
        state.authName = "pmrwdx";
        state.oem = "tovasker";
        state.signedIn = 0;
        state.setSessionId("");
        state.apiBaseUrl.clear();  // the build's default base, a 127.0.0.1 address
        forgetServiceCookies();
    }
    void TearDown() override {
        // Leave the folder before deleting it: the process must not be left with a working
        // directory that no longer exists.
        std::filesystem::current_path(m_oldDir);
        std::filesystem::remove_all(m_dir);
    }
    // Widens char by char without decoding, so it is right for ASCII only. Where char is signed, a
    // byte such as 0xD6 would become U+FFD6.
    static std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
    // The signed lines and the service's cookies go only to the service's own origin.
    static void useAsService(const RecordingServer& server) { ClientState::instance().apiBaseUrl = server.wideBaseUrl(); }

    std::filesystem::path m_dir;
    std::filesystem::path m_oldDir;
};

CannedReply text(std::string body) { return CannedReply{200, {}, std::move(body)}; }

// Keeps the order of arrival and joins name and value with a bare colon, the same form as the
// lines in ClientState.headerValues, so the two lists can be compared directly. The prefix match
// is case-sensitive.
std::vector<std::string> tlHeaderLines(const RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers)
        if (k.rfind("tl-", 0) == 0) out.push_back(k + ":" + v);
    return out;
}

TEST_F(Transport, PostSendsElevenSignedLinesInOrderAndTheJoinedBody) {
    RecordingServer server([](const RecordedRequest&, int) { return text("{\"ret\":0}"); });
    useAsService(server);
    const std::string reply = PostWithCommonHeaders(wide(server.baseUrl() + "/hang/login/index"),
                                                    RequestParams{{u"a", u"1"}, {u"b", u""}});
    EXPECT_EQ(reply, "{\"ret\":0}");
    ASSERT_EQ(server.requestCount(), 1);
    const RecordedRequest r = server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hang/login/index");
    // A pair with an empty value keeps its "=", so the server still sees that "b" was sent.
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
    // Checked on the raw bytes because libcurl drops a custom header given as "Name:" with nothing
    // after it; an empty one has to be handed over as "Name;". Parsed headers would not show
    // whether a blank followed the colon.
    EXPECT_NE(r.raw.find("\r\ntl-session-id:\r\n"), std::string::npos);
    EXPECT_EQ(lines[2], "tl-version:28");
    EXPECT_EQ(lines[3], "tl-union-id:0123456789abcdef0123456789abcdef");
}

TEST_F(Transport, FormEncodingKeepsEveryValueInsideItsPair) {
    RecordingServer server;
    PostWithCommonHeaders(wide(server.baseUrl() + "/p"),
                          RequestParams{{u"user", u"&=+ \u4E2D"}, {u"k&=", u"v"}, {u"safe-._~AZaz09", u"x"}});
    ASSERT_EQ(server.requestCount(), 1);
    // U+4E2D is E4 B8 AD in UTF-8, hence %E4%B8%AD. Keys are encoded like values: "k&=" becomes
    // "k%26%3D", leaving the one bare "=" of that pair as its separator.
    EXPECT_EQ(server.requests()[0].body, "user=%26%3D%2B%20%E4%B8%AD&k%26%3D=v&safe-._~AZaz09=x");
}

TEST_F(Transport, LargeBodiesArriveWhole) {
    RecordingServer server;
    // 70,000 is above 65,536, so a length squeezed into 16 bits or a single 64 KiB buffer would
    // show up as a shortened body.
    const std::u16string big(70000, u'x');
    PostWithCommonHeaders(wide(server.baseUrl() + "/p"), RequestParams{{u"record", big}});
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests()[0].body, "record=" + std::string(70000, 'x'));
}

TEST_F(Transport, FormEncodeTable) {
    // The zero-byte case gives its length explicitly, since a plain literal would end at the zero
    // and test an empty string instead. Pairs with empty key and value are not dropped when
    // joined: two of them give "=&=".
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
        // The length must be stated as zero. A libcurl POST with no body set at all would ask its
        // read callback for data instead of sending an empty form.
        EXPECT_EQ(r.header("Content-Length"), "0");
    }
}

TEST_F(Transport, CookiesSetByOneReplyGoOutWithTheNextRequest) {
    RecordingServer server([](const RecordedRequest&, int index) {
        CannedReply reply = text("ok");
        // Path=/ makes the cookie match /address.txt as well, so its absence from the GetSmall
        // request cannot be put down to the path. Only the first reply sets it, so after
        // forgetServiceCookies() nothing brings it back.
        if (index == 0) reply.headers.push_back("Set-Cookie: PHPSESSID=abc123; Path=/");
        return reply;
    });
    useAsService(server);
    const std::u16string url = wide(server.baseUrl() + "/hang/api/verify?verify_id=1");
    ASSERT_TRUE(GetRaw(url).has_value());
    PostWithHeaderFields(wide(server.baseUrl() + "/hang/api/get_code"), RequestParams{{u"num", u"1"}});
    GetSmall(wide(server.baseUrl() + "/address.txt"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].hasHeader("Cookie"));
    EXPECT_EQ(requests[1].header("Cookie"), "PHPSESSID=abc123");
    EXPECT_FALSE(requests[2].hasHeader("Cookie"));  // GetSmall keeps its cookies to itself
    // Nothing on disk for another user to read; at exit the cookies are forgotten.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir));
    forgetServiceCookies();
    PostWithHeaderFields(wide(server.baseUrl() + "/hang/api/get_code"), RequestParams{{u"num", u"2"}});
    ASSERT_EQ(server.requests().size(), 4u);
    EXPECT_FALSE(server.requests()[3].hasHeader("Cookie"));
}

TEST_F(Transport, HeaderFieldsRequestSendsTheLinesKeptInClientState) {
    auto& state = ClientState::instance();
    state.signedIn = 1;
    state.setSessionId("sess-1");
    state.userId = "42";
    state.userName = "player";
    RecordingServer server;
    useAsService(server);
    PostWithHeaderFields(wide(server.baseUrl() + "/hang/newpc/version"), RequestParams{});
    // The lines were built before the transfer, so signing out here does not change what is
    // compared below. It comes ahead of the assertions because a failed ASSERT leaves the test at
    // once.
    state.signedIn = 0;
    ASSERT_EQ(server.requestCount(), 1);
    std::vector<std::string> kept;
    {
        // headerValues is read under headerLock and copied, so the lock is released before the
        // comparisons run.
        std::lock_guard guard(state.headerLock);
        kept = state.headerValues;
    }
    // Whole lines are compared, timestamp and signature included, so a second set built separately
    // for the transfer could not be relied on to match the kept one.
    EXPECT_EQ(tlHeaderLines(server.requests()[0]), kept);
    EXPECT_EQ(kept[5], "tl-session-id:sess-1");
    EXPECT_EQ(kept[6], "tl-uid:42");
}

TEST_F(Transport, ShortVariantSendsNarrowBytesUnconverted) {
    RecordingServer server;
    useAsService(server);
    const std::string gbk = "\xD6\xD0";  // a code page 936 character, sent as it is
    // The view points into a temporary string that lives until the end of this full expression,
    // which covers the call. Storing the view in a variable first would leave it dangling.
    PostWithCommonHeaders(std::string_view(server.baseUrl() + "/hang/newpc/record"),
                          NarrowRequestParams{{"record", "[{\"n\":\"" + gbk + "\"}]"}});
    ASSERT_EQ(server.requestCount(), 1);
    // The two bytes come out as %D6%D0. Had they gone through the conversion of the wide overload,
    // the same character would read %E4%B8%AD.
    EXPECT_EQ(server.requests()[0].body, "record=%5B%7B%22n%22%3A%22%D6%D0%22%7D%5D");
    EXPECT_EQ(tlHeaderLines(server.requests()[0]).size(), 11u);
}

TEST_F(Transport, GetRawKeepsBodiesThatFitAndDropsLongerOnes) {
    struct Case {
        size_t size;
        bool expectBytes;
    };
    // Walks the edges of the block: 0 bytes counts as nothing received, 528,384 bytes just fit,
    // and one more byte loses the whole body. The doubled size shows that a body far past the end
    // is treated the same way.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{kRawReplyCapacity, true},
                         Case{kRawReplyCapacity + 1, false}, Case{kRawReplyCapacity * 2, false}}) {
        std::string body(c.size, '\0');
        // Since 7 and 256 share no factor, the pattern runs through all 256 byte values before
        // repeating. It therefore contains zero bytes, and a lost or shifted piece is noticed
        // unless its length is a multiple of 256.
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
        RecordingServer server([&](const RecordedRequest&, int) { return text(body); });
        useAsService(server);
        const auto raw = GetRaw(wide(server.baseUrl() + "/pic.png"));
        ASSERT_EQ(raw.has_value(), c.expectBytes) << c.size;
        if (raw) {
            // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of half a
            // megabyte.
            EXPECT_TRUE(std::string(raw->begin(), raw->end()) == body) << c.size;
        }
        // One request even for the oversized bodies: giving up on a body must not start the
        // download again.
        ASSERT_EQ(server.requestCount(), 1);
        const auto r = server.requests()[0];
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(tlHeaderLines(r).size(), 11u);
    }
}

TEST_F(Transport, GetSmallKeepsAtMostItsLimitAndStopsAtAZeroByte) {
    // 20,000 bytes are cut to 10,239, and exactly 10,239 pass untouched. Unlike GetRaw, a long
    // body is shortened here, not refused. The five-byte case ends at its zero, so "cd" is lost
    // although it was received.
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

// Callers get no error code: a refused connection looks like an empty reply from the text
// functions and like no value from GetRaw.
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
    // The base already ends in "/" and CallService adds "//" without looking, so the target starts
    // with three slashes.
    state.apiBaseUrl = server.wideBaseUrl() + u"/";
    state.setSessionId("sid-9");
    CallService(u"hang/login/jump_url", {{u"zeta", u"z"}, {u"action", u"pay"}});
    ASSERT_EQ(server.requestCount(), 1);
    const auto r = server.requests()[0];
    EXPECT_EQ(r.target, "///hang/login/jump_url");
    // The map puts "action" before "zeta" whatever order they were written in, and the two fixed
    // fields follow, outside that sorting. The session id goes into the form although signedIn is
    // 0 here.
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

// Adds the clean-up of the host-route hook, the one piece of global state these tests change
// beyond what the base fixture handles.
class BaseUrlDiscovery : public Transport {
protected:
    void TearDown() override {
        // The hooks installed by these tests capture local vectors by reference, so none may stay
        // behind once the test body has ended.
        setHostRouteHook({});
        Transport::TearDown();
    }
};

TEST_F(BaseUrlDiscovery, AddressFileCases) {
    struct Case {
        std::string file;
        std::u16string base;
        std::string routed;  // the address handed to the host route, "" for none
    };
    const std::vector<Case> cases = {
        {"", wide(build::kDefaultBaseUrl), ""},
        {" \r\n", wide(build::kDefaultBaseUrl), ""},
        {"10.1.2.3", u"http://10.1.2.3", "10.1.2.3"},
        {"10.1.2.3\n", u"http://10.1.2.3", "10.1.2.3"},
        {"10.1.2.3 \r\n", u"http://10.1.2.3", "10.1.2.3"},
        {"10.1.2.3:8080\r\n", u"http://10.1.2.3:8080", "10.1.2.3"},
        {"10.1.2.3:99999", u"10.1.2.3:99999", ""},
        {"10.1.2.3:08", u"10.1.2.3:08", ""},
        {"010.1.2.3", u"010.1.2.3", ""},
        {"http://api.example.test", u"http://api.example.test", ""},
        {"http://api.example.test/ \n", u"http://api.example.test/", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> routed;
        // Replaces the hook of the previous round before the next lookup, so the reference to that
        // round's vector is not used after it is gone.
        setHostRouteHook([&](const std::string& address) { routed.push_back(address); });
        RecordingServer server([&](const RecordedRequest&, int) { return text(c.file); });
        EXPECT_TRUE(resolveServiceBaseUrl(server.baseUrl() + "/address.txt"));
        EXPECT_EQ(ClientState::instance().apiBaseUrl, c.base) << c.file;
        EXPECT_EQ(routed.size(), c.routed.empty() ? 0u : 1u) << c.file;
        if (!c.routed.empty() && !routed.empty()) {
            EXPECT_EQ(routed[0], c.routed);
        }
        ASSERT_EQ(server.requestCount(), 1);
        const std::string target = server.requests()[0].target;
        ASSERT_EQ(target.rfind("/address.txt?time=", 0), 0u) << target;
        // What follows the prefix must be digits only, as Unix seconds are. The changing number
        // makes each address-file URL differ from one second to the next.
        const std::string stamp = target.substr(std::string("/address.txt?time=").size());
        EXPECT_FALSE(stamp.empty());
        EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
    }
}

TEST_F(BaseUrlDiscovery, BaseWithATrailingLineBreakStillReachesTheService) {
    RecordingServer api([](const RecordedRequest&, int) { return text("{\"ret\":0}"); });
    // The handler reads from `api`, so `api` has to be declared first and destroyed last.
    RecordingServer addressFile([&](const RecordedRequest&, int) { return text(api.baseUrl() + "\r\n"); });
    resolveServiceBaseUrl(addressFile.baseUrl() + "/address.txt");
    EXPECT_EQ(ClientState::instance().apiBaseUrl, api.wideBaseUrl());
    EXPECT_EQ(PostWithHeaderFields(endpointUrl(u"/hang/newpc/initial"), {}), "{\"ret\":0}");
    EXPECT_EQ(CallService(u"hang/x", {}), "{\"ret\":0}");
    ASSERT_EQ(api.requestCount(), 2);
    EXPECT_EQ(api.requests()[0].target, "/hang/newpc/initial");
    // The trimmed base has no slash of its own: endpointUrl gives "/hang/newpc/initial", while
    // CallService puts in its two and gives "//hang/x". A line break left in the base would sit in
    // the middle of both URLs.
    EXPECT_EQ(api.requests()[1].target, "//hang/x");
}

// A bare address (here with the port the test server has) is a base every request can use:
// each one is signed and carries the service's cookies.
TEST_F(BaseUrlDiscovery, BareAddressFileGivesSignedRequests) {
    RecordingServer api([](const RecordedRequest&, int) {
        CannedReply reply = text("{\"ret\":0}");
        reply.headers.push_back("Set-Cookie: PHPSESSID=bare1; Path=/");
        return reply;
    });
    const std::string bare = "127.0.0.1:" + std::to_string(api.port());
    RecordingServer addressFile([&](const RecordedRequest&, int) { return text(bare + " \r\n"); });
    std::vector<std::string> routed;
    setHostRouteHook([&](const std::string& address) { routed.push_back(address); });
    resolveServiceBaseUrl(addressFile.baseUrl() + "/address.txt");
    EXPECT_EQ(ClientState::instance().apiBaseUrl, wide("http://" + bare));
    // The hook is called once and gets the address without the port, since a host route is made
    // for an address alone.
    EXPECT_EQ(routed, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(CallService(u"hang/login/index", {}), "{\"ret\":0}");
    EXPECT_EQ(PostWithCommonHeaders(endpointUrl(u"/hang/newpc/initial"), RequestParams{}), "{\"ret\":0}");
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(tlHeaderLines(requests[0]).size(), 11u) << requests[0].raw;
    EXPECT_EQ(tlHeaderLines(requests[1]).size(), 11u) << requests[1].raw;
    EXPECT_EQ(requests[1].header("Cookie"), "PHPSESSID=bare1");
}

}  // namespace
}  // namespace norvela

namespace norvela {
namespace {

TEST_F(Transport, RepliesLargerThanTheCapAreRefusedWhole) {
    // The limit is inclusive: a reply of exactly kMaxReplyBytes is returned whole, and one byte
    // more gives an empty string, not the first kMaxReplyBytes bytes.
    for (const size_t size : {kMaxReplyBytes, kMaxReplyBytes + 1}) {
        RecordingServer server([&](const RecordedRequest&, int) { return text(std::string(size, 'r')); });
        const std::string reply = PostWithCommonHeaders(wide(server.baseUrl() + "/p"), RequestParams{});
        EXPECT_EQ(reply.size(), size <= kMaxReplyBytes ? size : 0u) << size;
    }
}

// Uses the signature of a libcurl write callback, where returning fewer bytes than offered makes
// libcurl abort the transfer. With a limit of 10, 8 + 2 bytes fill the sink exactly; the next
// single byte returns 0, sets overflow and leaves the text as it was.
TEST(ReplyCap, WriteCallbackStopsAtTheLimitWithoutThrowing) {
    CappedText sink;
    sink.limit = 10;
    char data[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    EXPECT_EQ(appendCapped(data, 1, 8, &sink), 8u);
    EXPECT_EQ(appendCapped(data, 1, 2, &sink), 2u);
    EXPECT_EQ(appendCapped(data, 1, 1, &sink), 0u);
    EXPECT_TRUE(sink.overflow);
    EXPECT_EQ(sink.text, "abcdefghab");
}

TEST_F(Transport, OnlyHttpAndHttpsAreFetched) {
    const auto secret = m_dir / "secret.txt";
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // first request. The file really exists, so an empty result below means the scheme was
    // refused, not that nothing was found.
    std::ofstream(secret) << "local file";
    const std::string fileUrl = "file://" + secret.string();
    EXPECT_EQ(PostWithCommonHeaders(wide(fileUrl), RequestParams{}), "");
    EXPECT_EQ(PostWithCommonHeaders(std::string_view(fileUrl), NarrowRequestParams{}), "");
    EXPECT_FALSE(GetRaw(wide(fileUrl)).has_value());
    EXPECT_EQ(GetSmall(wide(fileUrl)), "");
    EXPECT_EQ(urlHost(fileUrl), "");
    EXPECT_EQ(urlHost("ftp://127.0.0.1/x"), "");
    // The host comes back in lower case and without its port, ready to be compared as text.
    EXPECT_EQ(urlHost("HTTPS://Pic.Example.TEST:8443/a.png"), "pic.example.test");
}

TEST_F(Transport, RedirectsToOtherSchemesAreNotFollowed) {
    const auto secret = m_dir / "secret.txt";
    std::ofstream(secret) << "local file";
    RecordingServer server([&](const RecordedRequest&, int) {
        return CannedReply{302, {"Location: file://" + secret.string()}, ""};
    });
    const auto raw = GetRaw(wide(server.baseUrl() + "/pic.png"));
    // Either outcome is accepted, no value or the redirect's own body; what matters is that the
    // file's text does not come back.
    EXPECT_TRUE(!raw || std::string(raw->begin(), raw->end()).find("local file") == std::string::npos);
}

// The service on "localhost", a picture on "127.0.0.1": the same machine under another
// host name stands for any host a reply may name.
TEST_F(Transport, SignedHeadersAndCookiesGoOnlyToTheServiceHost) {
    RecordingServer server([](const RecordedRequest&, int) {
        CannedReply reply = text("png");
        reply.headers.push_back("Set-Cookie: PHPSESSID=abc123; Path=/");
        return reply;
    });
    auto& state = ClientState::instance();
    state.apiBaseUrl = wide("http://localhost:" + std::to_string(server.port()));
    ASSERT_TRUE(GetRaw(wide(server.baseUrl() + "/advert.png")).has_value());
    // Asked twice because the first reply sets a cookie: only a second request could show that it
    // had been kept and sent to this host.
    ASSERT_TRUE(GetRaw(wide(server.baseUrl() + "/advert.png")).has_value());
    EXPECT_EQ(PostWithCommonHeaders(wide(server.baseUrl() + "/p"), RequestParams{}), "png");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_TRUE(tlHeaderLines(r).empty()) << r.raw;
        EXPECT_FALSE(r.hasHeader("Cookie")) << r.raw;
    }
    // The service's own host still gets both.
    ASSERT_TRUE(GetRaw(state.apiBaseUrl + u"/hang/api/verify?verify_id=1").has_value());
    // The request before this one received the cookie from the service's host, so this is the
    // first that can carry it, as index 4 confirms.
    GetRaw(state.apiBaseUrl + u"/again");
    requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(tlHeaderLines(requests[3]).size(), 11u);
    EXPECT_EQ(requests[4].header("Cookie"), "PHPSESSID=abc123");
}

// The same host is not enough: another port, or plain http where the service is https
// (the session would cross the network in clear text), gets neither the signed lines nor
// the service's cookies.
TEST_F(Transport, SameHostOverAnotherSchemeOrPortGetsNoIdentity) {
    RecordingServer picture([](const RecordedRequest&, int) { return text("png"); });
    RecordingServer service([](const RecordedRequest&, int) {
        CannedReply reply = text("{}");
        reply.headers.push_back("Set-Cookie: PHPSESSID=svc7; Path=/");
        return reply;
    });
    auto& state = ClientState::instance();
    const std::string pictureUrl = picture.baseUrl() + "/advert.png";
    // The first base has the picture's host and port but https; the second has its scheme and host
    // but another port. Each differs from the picture's origin in exactly one part.
    for (const std::string& base : {"https://127.0.0.1:" + std::to_string(picture.port()), service.baseUrl()}) {
        SCOPED_TRACE(base);
        state.apiBaseUrl = wide(service.baseUrl());
        ASSERT_EQ(PostWithCommonHeaders(endpointUrl(u"/hang/login/index"), RequestParams{}), "{}");  // a cookie to keep
        ASSERT_EQ(PostWithCommonHeaders(endpointUrl(u"/hang/login/index"), RequestParams{}), "{}");
        ASSERT_EQ(service.requests().back().header("Cookie"), "PHPSESSID=svc7");  // the cookie is kept
        state.apiBaseUrl = wide(base);
        // The picture server lives through both rounds and its record keeps growing, so only the
        // two requests added from here on are examined.
        const std::size_t before = picture.requests().size();
        ASSERT_TRUE(GetRaw(wide(pictureUrl)).has_value());
        EXPECT_EQ(PostWithCommonHeaders(wide(pictureUrl), RequestParams{}), "png");
        const auto requests = picture.requests();
        ASSERT_EQ(requests.size(), before + 2);
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_TRUE(tlHeaderLines(requests[i]).empty()) << requests[i].raw;
            EXPECT_FALSE(requests[i].hasHeader("Cookie")) << requests[i].raw;
        }
    }
    struct Case {
        const char* base;
        const char* url;
        bool service;
    };
    const std::vector<Case> cases = {
        {"https://svc.test", "https://SVC.test:443/a", true},
        {"https://svc.test", "http://svc.test/a", false},
        {"https://svc.test", "http://svc.test:443/a", false},
        {"http://svc.test", "http://svc.test:80/a", true},
        {"http://svc.test:8080/\r\n", "http://svc.test:8080/a", true},
        {"http://svc.test:8080", "http://svc.test:8081/a", false},
        {"http://svc.test:8080", "http://svc.test/a", false},
        {"http://svc.test", "ftp://svc.test/a", false},
    };
    for (const auto& c : cases) {
        state.apiBaseUrl = wide(c.base);
        EXPECT_EQ(isServiceUrl(c.url), c.service) << c.base << " " << c.url;
    }
}

// A server that answers every request with a body of no announced length, written in
// `chunk`-byte pieces every `pause`, until the client goes or `total` bytes were sent.
class StreamingServer {
public:
    // The port is left at zero, so the system picks a free one, and getsockname reads it back.
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns, even if accept has not been reached.
    StreamingServer(std::size_t chunk, std::chrono::milliseconds pause, std::size_t total)
        : m_chunk(chunk), m_pause(pause), m_total(total) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::listen(m_fd, 4);
        m_thread = std::thread([this] { serve(); });
    }
    // The thread uses the members, so it must have ended before they go. m_stop ends the sending
    // loop, the shutdown wakes a thread still waiting in accept on Linux, and join is required
    // because destroying a running std::thread terminates the process.
    ~StreamingServer() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // Atomic, since the test reads it while the thread still writes. It counts body bytes handed
    // to the system, which may be more than the client has read.
    std::size_t sent() const { return m_sent; }

private:
    // Serves a single connection and then returns, so each object answers one request.
    void serve() {
        const int c = ::accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // With no Content-Length and "Connection: close", the body ends only when the connection
        // does. The client cannot refuse it by an announced size and has to count as it reads.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string piece(m_chunk, 'd');
        while (!m_stop && m_sent < m_total) {
            // The client is expected to hang up early. MSG_NOSIGNAL turns that into an error
            // return that ends the loop, where SIGPIPE would kill the test process.
            const ssize_t n = ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            m_sent += static_cast<std::size_t>(n);
            if (m_pause.count() > 0) std::this_thread::sleep_for(m_pause);
        }
        ::close(c);
    }

    std::size_t m_chunk;
    std::chrono::milliseconds m_pause;
    std::size_t m_total;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_sent{0};
    std::thread m_thread;
};

TEST_F(Transport, EndlessReplyWithoutALengthIsCutAtTheCap) {
    StreamingServer server(64 * 1024, std::chrono::milliseconds(0), 64 * kMaxReplyBytes);
    const std::string reply = PostWithCommonHeaders(wide(server.baseUrl() + "/p"), RequestParams{});
    EXPECT_EQ(reply, "");
    // The bound is well above one cap because bytes waiting in the socket buffers count as sent.
    // It is still far below the 64 caps on offer, so a client that read to the end would fail
    // here.
    EXPECT_LT(server.sent(), 16 * kMaxReplyBytes) << "the client stopped reading at the cap";
}

TEST_F(Transport, SlowDripReplyEndsAtTheTimeOut) {
    // One byte every 50 ms for far longer than the short variant's 1 s: the transfer ends
    // at its time-out instead of following the drip.
    StreamingServer server(1, std::chrono::milliseconds(50), 1000);
    const std::string reply =
        PostWithCommonHeaders(std::string_view(server.baseUrl() + "/hang/newpc/record"), NarrowRequestParams{});
    EXPECT_LT(server.sent(), 1000u);
    // What had arrived by then is the start of a reply, not one.
    EXPECT_EQ(reply, "");
}

TEST_F(Transport, AdvertTokenOnlyForTheServiceHost) {
    ClientState::instance().apiBaseUrl = u"http://svc.norvela.test:8080/\n";
    // The whole origin has to match, not a piece of the text: a longer host that begins with the
    // service's name, and the service's URL inside a query, both stay unchanged. A match ignores
    // the case of the host but leaves the link as written, and an empty session adds no token.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"http://svc.norvela.test:8080/ad?id=1", "S9", "http://svc.norvela.test:8080/ad?id=1&token=S9"},
        {"http://SVC.norvela.test:8080/ad?id=1", "S9", "http://SVC.norvela.test:8080/ad?id=1&token=S9"},
        {"https://svc.norvela.test:8080/ad?id=1", "S9", "https://svc.norvela.test:8080/ad?id=1"},
        {"http://svc.norvela.test/ad?id=1", "S9", "http://svc.norvela.test/ad?id=1"},
        {"http://ads.other.test/ad?id=1", "S9", "http://ads.other.test/ad?id=1"},
        {"http://svc.norvela.test.evil.test/x?a=1", "S9", "http://svc.norvela.test.evil.test/x?a=1"},
        {"http://evil.test/?u=http://svc.norvela.test:8080/", "S9", "http://evil.test/?u=http://svc.norvela.test:8080/"},
        {"javascript:alert(1)//svc.norvela.test", "S9", "javascript:alert(1)//svc.norvela.test"},
        {"http://svc.norvela.test:8080/ad?id=1", "", "http://svc.norvela.test:8080/ad?id=1"},
    };
    for (const auto& [link, session, expected] : cases) EXPECT_EQ(advertLinkWithToken(link, session), expected) << link;
}

TEST_F(Transport, HeaderValueEndingInAColonIsSentUnaltered) {
    RecordingServer server;
    useAsService(server);
    auto& state = ClientState::instance();
    state.signedIn = 1;
    state.userId = "7";
    // The line becomes "tl-username:bob:". It ends in a colon like an empty header does, so the
    // special form libcurl needs for empty headers must depend on the value being empty, not on
    // the last character.
    state.userName = "bob:";
    state.setSessionId("S1");
    PostWithCommonHeaders(wide(server.baseUrl() + "/p"), RequestParams{});
    state.signedIn = 0;
    // SetUp does not touch userName, so it is cleared here, ahead of the ASSERT that could leave
    // the test early.
    state.userName.clear();
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests()[0].header("tl-username"), "bob:");
}

}  // namespace
}  // namespace norvela
