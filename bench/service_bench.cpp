// Requests per second through the service transport: signed POSTs with the cookie file,
// sequential and from several threads, against a loopback server. With no argument a
// cpp-httplib server inside this program answers; with a base URL (e.g. the development
// service, http://127.0.0.1:18080) the requests go there instead.
#include "app/client_state.h"
#include "service/api_response.h"
#include "service/http_transport.h"
#include "service/request_signing.h"

#include <curl/curl.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace norvela;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each thread sends its posts one after another, so the thread count is also the highest number of
// requests in flight. The time includes starting and joining the threads and parsing the replies.
void runPosts(const std::u16string& url, int threads, int perThread) {
    std::atomic<int> empty{0};
    std::atomic<int> refused{0};  // answered, but not with "ret" 0
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                // The space and the ampersand in the value need escaping in a form body.
                const std::string reply =
                    PostWithCommonHeaders(std::u16string_view(url), RequestParams{{u"num", u"3"}, {u"name", u"a b&c"}});
                if (reply.empty()) {
                    // An empty reply is counted apart and never parsed; a reply that does not
                    // parse counts as refused.
                    ++empty;
                } else if (const auto r = parseApiResponse(reply); !r || !r->succeeded()) {
                    ++refused;
                }
            }
        });
    }
    for (auto& t : pool) t.join();
    const double s = secondsSince(start);
    const int total = threads * perThread;
    // The time each is what one thread sees per request: 2000 requests on 4 threads in 1 s give
    // 2000 req/s, but 1000 * 1 / 2000 * 4 = 2 ms each.
    std::printf("PostWithCommonHeaders  threads=%d  requests=%d  %.0f req/s  (%.3f ms each)  empty=%d  refused=%d\n",
                threads, total, total / s, 1000.0 * s / total * threads, empty.load(), refused.load());
}

}  // namespace

int main(int argc, char** argv) {
    // Called while the program still has a single thread, and undone only after the posting
    // threads and the server thread have been joined.
    curl_global_init(CURL_GLOBAL_ALL);
    const auto dir = std::filesystem::temp_directory_path() / "norvela-service-bench";
    std::filesystem::create_directories(dir);
    // Files written under relative paths land in this folder, which is deleted at the end.
    std::filesystem::current_path(dir);
    auto& state = ClientState::instance();
    state.authName = "pmrwdx";
    state.oem = "tovasker";
    state.deviceId = "0123456789abcdef0123456789abcdef";
    state.unionId = state.deviceId;
    // NORVELA_BENCH_NO_COOKIE_FILE=1 keeps cookies in memory, to see what the file costs.
    const char* noFile = std::getenv("NORVELA_BENCH_NO_COOKIE_FILE");
    const bool cookieFile = !(noFile && std::string(noFile) == "1");
    // An empty device id is what switches the file off; unionId keeps the copy taken above.
    if (!cookieFile) state.deviceId.clear();
    std::printf("cookie file: %s\n", cookieFile ? "on" : "off");

    httplib::Server server;
    // Stays without a thread when a base URL is given, which the shutdown below tests.
    std::thread serverThread;
    std::string base;
    if (argc > 1) {
        base = argv[1];
    } else {
        server.Post("/hang/newpc/initial", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "PHPSESSID=bench; Path=/");
            res.set_content("{\"ret\":0,\"code\":0,\"msg\":\"\",\"ret_data\":{}}", "application/json");
        });
        // Binding first makes the port known before the server thread runs.
        const int port = server.bind_to_any_port("127.0.0.1");
        // Listening blocks until stop(), so it needs its own thread.
        serverThread = std::thread([&] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    std::printf("target %s/hang/newpc/initial\n", base.c_str());
    // Widens byte by byte, which is right for ASCII only; the base must not end in a slash, since
    // the path starts with one.
    const std::u16string url = std::u16string(base.begin(), base.end()) + u"/hang/newpc/initial";

    // The signature alone, for scale.
    {
        const auto start = std::chrono::steady_clock::now();
        // Summing and printing the sizes keeps the calls from being optimised away.
        size_t sink = 0;
        const int n = 200000;
        for (int i = 0; i < n; ++i) sink += commonHeaderLines().back().size();
        std::printf("commonHeaderLines      %.0f header sets/s (%zu)\n", n / secondsSince(start), sink % 10);
    }
    runPosts(url, 1, 300);  // warm-up
    // This and the next two runs send 2000 requests each, so their figures compare directly.
    runPosts(url, 1, 2000);
    runPosts(url, 4, 500);
    runPosts(url, 16, 125);

    if (serverThread.joinable()) {
        // stop() must come before join(), which would otherwise wait forever.
        server.stop();
        serverThread.join();
    }
    curl_global_cleanup();
    // Leaves the folder before deleting it, so the process is not left in a directory that no
    // longer exists.
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(dir);
    return 0;
}
