/*
 * Runs requests on worker threads against local test servers and checks the results that arrive
 * over the message bus, the number of calls the server saw and the error lines written. A bus
 * handler set by the fixture moves each result into m_deliveries. A worker's send waits for that
 * handler, so tests pump the Qt loop until a delivery has arrived or no worker is left.
 * ClientState and the bus are shared by the whole process, so the tests point the base URL at
 * their own server first, and error lines are counted from where each test began.
 */
#include "service/request_worker.h"

#include "app/client_state.h"
#include "app/message_bus.h"
#include "common/text_codec.h"
#include "service/endpoints.h"
#include "service/http_transport.h"
#include "service/test_support/recording_server.h"
#include "service/test_support/stall_server.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace norvela {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

// One message as the handler saw it. It owns the result, so a test can inspect it long after the
// worker has gone.
struct Delivery {
    unsigned message = 0;
    std::unique_ptr<RequestResult> result;
    bool onLoopThread = false;
};

// Runs the Qt loop of this thread until the condition holds or 20 s pass.
bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running the loop.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Without this the handler would not get to run and a worker in the middle of a send would
        // keep waiting.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// The fixture plays the main window: it takes every result the bus delivers.
class Worker : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler captures this, so TearDown must remove it before the fixture is destroyed.
        MessageBus::instance().setHandler([this](unsigned message, std::uintptr_t w, std::intptr_t) -> std::intptr_t {
            Delivery d;
            d.message = message;
            // Taken at once, because the bus frees a result that nobody took.
            d.result = takeRequestResult(w);
            d.onLoopThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            // The vector has no lock: the handler is expected on the loop's thread, which is also
            // the one that reads it.
            m_deliveries.push_back(std::move(d));
            return 0;
        });
        ClientState::instance().deviceId.clear();  // cookies in memory only
        // Error lines pile up in ClientState across tests; this count marks where the current
        // test's lines start.
        m_errorLinesBefore = ClientState::instance().errorLinesCopy().size();
    }
    void TearDown() override {
        // This wait blocks the loop without pumping it, so a test must have let its deliveries
        // through before it ends. The handler goes only after the workers, which may still use it.
        EXPECT_TRUE(waitForRequestsIdle(std::chrono::seconds(30)));
        MessageBus::instance().clearHandler();
    }
    std::vector<std::string> newErrorLines() const {
        const auto all = ClientState::instance().errorLinesCopy();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(m_errorLinesBefore), all.end());
    }
    // Events are handled first so that a waiting send can finish. A worker leaves the count after
    // runTask returns, so at zero its error line is already written.
    bool workersIdle() {
        QCoreApplication::processEvents();
        return runningRequestCount() == 0;
    }

    std::vector<Delivery> m_deliveries;
    size_t m_errorLinesBefore = 0;
};

TEST_F(Worker, NineEmptyRepliesThenSuccessIsDeliveredOnTheLoopThread) {
    const std::string reply = "{\"ret\":0,\"ret_data\":{\"url\":\"http://pay.test/\xE4\xB8\xAD\"}}";
    // Indexes 0 to 8 get an empty body and index 9 the reply, so success comes on the last of the
    // ten attempts. The nine pauses of 200 ms add about 1.8 s, well inside the pump's limit.
    RecordingServer server([&](const RecordedRequest&, int index) { return CannedReply{200, {}, index < 9 ? "" : reply}; });
    ClientState::instance().apiBaseUrl = server.wideBaseUrl();
    auto task = std::make_unique<RequestTask>();
    task->target = RequestTarget::MainWindow;
    task->message = 3025;
    task->path = u"hang/login/jump_url";
    task->params[u"action"] = u"pay";
    task->label = "label";
    task->tag = 7;
    task->tag2 = 8;
    EXPECT_EQ(startRequest(std::move(task)), 0);
    ASSERT_TRUE(pumpUntil([&] { return !m_deliveries.empty(); }));
    EXPECT_EQ(server.requestCount(), 10);
    const Delivery& d = m_deliveries[0];
    EXPECT_EQ(d.message, 3025u);
    EXPECT_TRUE(d.onLoopThread);
    // The server sends UTF-8, but the worker converts a Normal reply to the ANSI code page before
    // sending it on.
    EXPECT_EQ(d.result->text, utf8ToAnsi(reply));
    EXPECT_EQ(d.result->tag, 7);
    EXPECT_EQ(d.result->tag2, 8);
    EXPECT_EQ(d.result->label, "label");
    EXPECT_EQ(d.result->dataSize(), 0);
    EXPECT_EQ(readJumpUrlReply(d.result->text).url, utf8ToAnsi("http://pay.test/中"));
    EXPECT_TRUE(newErrorLines().empty());
    for (const auto& r : server.requests()) {
        // The double slash comes from joining base URL, "//" and path.
        EXPECT_EQ(r.target, "//hang/login/jump_url");
        // rfind from position 0 matches a prefix only, so whatever follows "session_id=" is left
        // open.
        EXPECT_EQ(r.body.rfind("action=pay&platform=pc&session_id=", 0), 0u) << r.body;
    }
}

TEST_F(Worker, EveryAttemptEmptyWritesTheErrorLineAndSendsNothing) {
    RecordingServer server;  // answers every request with an empty body
    ClientState::instance().apiBaseUrl = server.wideBaseUrl();
    auto task = std::make_unique<RequestTask>();
    task->target = RequestTarget::MainWindow;
    task->message = 2071;
    task->path = u"hang/newpc/terminal_ping_redis";
    startRequest(std::move(task));
    // No message marks the end of a failed task, so the test waits for the running count to reach
    // zero.
    ASSERT_TRUE(pumpUntil([&] { return workersIdle(); }));
    EXPECT_EQ(server.requestCount(), 10);
    EXPECT_TRUE(m_deliveries.empty());
    // An empty label gives a line that starts with "--".
    EXPECT_EQ(newErrorLines(), std::vector<std::string>{utf8ToAnsi("--获取接口返回值失败")});
}

TEST_F(Worker, ByteTaskThatNeverDownloadsEndsWithTheLabelledLine) {
    const testing::RefusingPort refusing;
    const std::string narrow = refusing.baseUrl() + "/pic.png";
    // Widens one char at a time, which is right only for ASCII text such as this address.
    const std::u16string dead(narrow.begin(), narrow.end());
    auto task = std::make_unique<RequestTask>();
    task->target = RequestTarget::MainWindow;
    task->message = 2073;
    task->mode = RequestMode::Byte;
    task->path = dead;
    // The label must be in the ANSI code page already, as the failure line appends its own ANSI
    // text to it unchanged.
    task->label = utf8ToAnsi("图片");
    startRequest(std::move(task));
    ASSERT_TRUE(pumpUntil([&] { return workersIdle(); }));
    EXPECT_TRUE(m_deliveries.empty());
    EXPECT_EQ(newErrorLines(), std::vector<std::string>{utf8ToAnsi("图片--获取接口返回值失败")});
}

TEST_F(Worker, ByteTaskDeliversTheDownloadedBytes) {
    // The length is given because the data ends in two zero bytes, at which a plain C string would
    // stop: eight bytes plus two make 10.
    const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
    RecordingServer server([&](const RecordedRequest&, int) { return CannedReply{200, {}, png}; });
    startBannerPictureDownload(server.wideBaseUrl() + u"/banner.png");
    ASSERT_TRUE(pumpUntil([&] { return !m_deliveries.empty(); }));
    EXPECT_EQ(m_deliveries[0].message, static_cast<unsigned>(kMsgGetStreamInfo));
    EXPECT_EQ(std::string(m_deliveries[0].result->data.begin(), m_deliveries[0].result->data.end()), png);
    EXPECT_EQ(m_deliveries[0].result->dataSize(), 10);
    EXPECT_TRUE(m_deliveries[0].result->text.empty());
    EXPECT_EQ(server.requests()[0].target, "/banner.png");
}

TEST_F(Worker, TaskWithoutTargetStillCallsAndTellsNobody) {
    RecordingServer server([](const RecordedRequest&, int) { return CannedReply{200, {}, "{\"ret\":0}"}; });
    ClientState::instance().apiBaseUrl = server.wideBaseUrl();
    startFeedback({{u"category", u"3"}, {u"content", u"a&b=c"}});
    auto silent = std::make_unique<RequestTask>();
    silent->target = RequestTarget::MainWindow;
    silent->message = 0;  // a window but no message: nobody is told either
    silent->path = u"hang/x";
    startRequest(std::move(silent));
    ASSERT_TRUE(pumpUntil([&] { return workersIdle(); }));
    // One call each: a non-empty reply counts as success even when its result is then freed
    // unsent, so there is no retry.
    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_TRUE(m_deliveries.empty());
    EXPECT_TRUE(newErrorLines().empty());
    bool sawFeedback = false;
    for (const auto& r : server.requests()) {
        // The two tasks run on separate threads and may arrive in either order, so the feedback
        // call is found by its target.
        if (r.target != "///hang/newpc/feedback") continue;
        sawFeedback = true;
        // "&" and "=" inside the value are sent as %26 and %3D; unescaped, they would split it
        // into further fields. An empty session id still goes out as a field.
        EXPECT_EQ(r.body, "category=3&content=a%26b%3Dc&platform=pc&session_id=");
    }
    EXPECT_TRUE(sawFeedback);
}

TEST_F(Worker, SignOutButtonSendsSessionFieldsButNoUserName) {
    RecordingServer server([](const RecordedRequest&, int) { return CannedReply{200, {}, "{\"ret\":0}"}; });
    ClientState::instance().apiBaseUrl = server.wideBaseUrl();
    ClientState::instance().setSessionId("s-1");
    startSignOut();
    ASSERT_TRUE(pumpUntil([&] { return !m_deliveries.empty(); }));
    // Cleared again so that later tests do not send this session. The call has already been
    // answered by now.
    ClientState::instance().setSessionId("");
    EXPECT_EQ(m_deliveries[0].message, static_cast<unsigned>(kMsgSignOutBack));
    EXPECT_EQ(m_deliveries[0].result->tag2, 1);
    EXPECT_EQ(m_deliveries[0].result->label, utf8ToAnsi("退出接口"));
    const auto r = server.requests()[0];
    EXPECT_EQ(r.target, "//hang/server/login_out");
    // Comparing the whole body also proves that no user name field was added.
    EXPECT_EQ(r.body, "platform=pc&session_id=s-1");
}

TEST_F(Worker, ManyTasksRunAtOnceAndAllArrive) {
    RecordingServer server([](const RecordedRequest&, int) { return CannedReply{200, {}, "{\"ret_data\":{\"allnum\":\"3\"}}"}; });
    ClientState::instance().apiBaseUrl = server.wideBaseUrl();
    for (int i = 0; i < 8; ++i) startHeartbeat();
    // Each heartbeat has its own thread and arrival order is open, so the test waits for the full
    // number and checks the same values on each.
    ASSERT_TRUE(pumpUntil([&] { return m_deliveries.size() == 8; }));
    for (const auto& d : m_deliveries) {
        EXPECT_EQ(d.message, static_cast<unsigned>(kMsgHeartbeat));
        // The reply holds the number as a JSON string, and the reader must still give 3.
        EXPECT_EQ(readHeartbeatReply(d.result->text).allNum, 3);
    }
}

// A service that accepts and never answers holds a request for 10 s an attempt and a
// picture for far longer; stopping the transfers (the exit sequence) ends them all within
// about a second, and the retry loops stop with them.
TEST_F(Worker, StoppingTransfersEndsRequestsToAStalledServiceAtOnce) {
    testing::StallServer stalled;
    ClientState::instance().apiBaseUrl = stalled.wideBaseUrl();
    for (int i = 0; i < 3; ++i) startHeartbeat();
    auto picture = std::make_unique<RequestTask>();
    picture->target = RequestTarget::MainWindow;
    picture->message = kMsgGetStreamInfo;
    picture->mode = RequestMode::Byte;
    picture->path = stalled.wideBaseUrl() + u"/banner.png";
    startRequest(std::move(picture));
    // The start value tells a job that never finished from one that got an empty reply. The job
    // writes it from its own thread, so it is read only after the idle wait has succeeded.
    std::string direct = "unset";
    ASSERT_TRUE(runInBackground([&direct] { direct = requestNotices(); }));
    // Three heartbeats, one picture and one notice request make five. Waiting for their
    // connections makes sure the stop meets transfers under way, not threads that have yet to
    // begin.
    ASSERT_TRUE(pumpUntil([&] { return stalled.connectionCount() >= 5; }));
    EXPECT_EQ(runningRequestCount(), 5);

    const auto start = std::chrono::steady_clock::now();
    cancelAllTransfers();
    // Blocking the loop is fine here, as a stopped task sends no message that would need it.
    const bool idle = waitForRequestsIdle(std::chrono::seconds(8));
    const auto took = std::chrono::steady_clock::now() - start;
    // Comes before the assertion, which leaves the test on failure and would otherwise keep
    // transfers stopped for the tests that follow.
    resumeTransfers();
    ASSERT_TRUE(idle);
    // The limit is below the 10 s an attempt may take, so requests that merely timed out would not
    // pass.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(direct, "");
    // A stopped task takes the failure path in runTask: it writes an error line and sends nothing.
    EXPECT_TRUE(m_deliveries.empty());
    // One attempt each, not ten: the stop ends the retries too.
    EXPECT_EQ(stalled.connectionCount(), 5);
}

// The loader's stop is its own: another thread's transfer goes on.
TEST_F(Worker, AThreadsOwnStopLeavesOtherThreadsAlone) {
    RecordingServer server([](const RecordedRequest&, int) { return CannedReply{200, {}, "{\"ret\":0}"}; });
    testing::StallServer stalled;
    // Atomic because this thread sets it while the other thread's transfer is watching it.
    std::atomic<bool> stop{false};
    std::string stoppedReply = "unset";
    std::thread stoppable([&] {
        const ScopedTransferStop scope(stop);
        stoppedReply = GetSmall(stalled.wideBaseUrl() + u"/address.txt");
        // Asked on the stopped thread while the scope is alive; the same question on the main
        // thread below must give false.
        EXPECT_TRUE(transfersStopped());
    });
    ASSERT_TRUE(pumpUntil([&] { return stalled.connectionCount() >= 1; }));
    stop = true;
    // The join must come before stoppedReply is read, as the other thread writes it.
    stoppable.join();
    EXPECT_EQ(stoppedReply, "");
    EXPECT_FALSE(transfersStopped());
    // The flag is still true at this point, yet a transfer on this thread goes through.
    EXPECT_EQ(GetSmall(server.wideBaseUrl() + u"/x"), "{\"ret\":0}");
}

}  // namespace
}  // namespace norvela

int main(int argc, char** argv) {
    // Must exist before the tests run, since the fixture's handler and the pump both use the
    // application object.
    QCoreApplication app(argc, argv);
    norvela::MessageBus::instance();  // created on this, the loop's, thread
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new norvela::testing::CurlEnvironment);
    return RUN_ALL_TESTS();
}
