// The signed-in window with hostile peers: an engine that floods the client's port with
// bursts of state messages, a stranger on another loopback address sending to that port,
// and a service whose replies are far larger than the cap, sent at once or dripped. The
// window's thread must keep serving its events throughout: a probe thread posts calls to
// it and measures how long each waits, and every box that opens is closed by the test.
#include "app/client_state.h"
#include "app/message_bus.h"
#include "service/endpoints.h"
#include "service/http_transport.h"
#include "service/request_worker.h"
#include "service/test_support/loopback_listener.h"
#include "service/transfer_policy.h"
#include "ui/main/engine_link.h"
#include "ui/tests/support/feature_test_engine_link.h"
#include "ui/tests/support/feature_test_support.h"
#include "ui/dialogs/tip.h"
#include "ui/main/window_messages.h"

#include <QApplication>
#include <QMessageBox>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvela::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A wait on the window's thread longer than this is a window that stopped answering; the
// bound is generous so a loaded machine or a sanitizer build never trips it.
constexpr auto kResponsiveBound = 3s;

// A UDP peer bound to a loopback address of its own: the engine (127.0.0.1) or a stranger
// (127.0.0.2, which the loopback device accepts as a source although it is not the engine's).
class DatagramPeer {
public:
    explicit DatagramPeer(std::uint32_t address)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~DatagramPeer()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    DatagramPeer(const DatagramPeer&) = delete;
    DatagramPeer& operator=(const DatagramPeer&) = delete;

    bool ready() const { return m_bound; }
    void send(const std::string& text, std::uint16_t port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::optional<std::string> receive(std::chrono::milliseconds within)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
        char buf[2048];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }
    // Answers until `count` arrived or `within` passed.
    std::vector<std::string> receiveAnswers(std::size_t count, std::chrono::milliseconds within)
    {
        std::vector<std::string> got;
        const auto end = Clock::now() + within;
        while (got.size() < count && Clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (auto text = receive(std::max(left, 1ms))) got.push_back(*text);
        }
        return got;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

// Posts a call to the window's thread every few milliseconds from a thread of its own and
// records how long each waited to be served.
class ResponsivenessProbe {
public:
    ResponsivenessProbe()
        : m_state(std::make_shared<State>()), m_server(std::make_unique<Server>(m_state)), m_thread([this] { run(); })
    {
    }
    ~ResponsivenessProbe() { stop(); }
    void stop()
    {
        {
            std::lock_guard guard(m_state->lock);
            m_state->stop = true;
        }
        m_state->changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    int rounds() const { return m_rounds; }
    std::chrono::milliseconds worst() const { return std::chrono::milliseconds(m_worstMs.load()); }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        long asked = 0;
        long served = 0;
        bool stop = false;
    };
    // Lives on the window's thread and serves the round last asked for. Its wake-up event
    // carries nothing: the round travels under the state's lock, never inside Qt's queue,
    // whose own lock the thread sanitizer cannot see.
    class Server final : public QObject {
    public:
        explicit Server(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    protected:
        void customEvent(QEvent*) override
        {
            std::lock_guard guard(m_state->lock);
            m_state->served = m_state->asked;
            m_state->changed.notify_all();
        }

    private:
        const std::shared_ptr<State> m_state;
    };
    void run()
    {
        for (long id = 1;; ++id) {
            const auto sent = Clock::now();
            {
                std::lock_guard guard(m_state->lock);
                m_state->asked = id;
            }
            // The server goes after this thread has ended, taking any wake-up still queued.
            QCoreApplication::postEvent(m_server.get(), new QEvent(QEvent::User));
            std::unique_lock guard(m_state->lock);
            m_state->changed.wait(guard, [&] { return m_state->served >= id || m_state->stop; });
            if (m_state->served < id) return;  // stopped while waiting: not a round
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
            m_worstMs = std::max<long>(m_worstMs, waited);
            ++m_rounds;
            if (m_state->changed.wait_for(guard, 20ms, [&] { return m_state->stop; })) return;
        }
    }

    std::shared_ptr<State> m_state;
    std::unique_ptr<Server> m_server;
    std::atomic<int> m_rounds{0};
    std::atomic<long> m_worstMs{0};
    std::thread m_thread;
};

// Counts the message boxes that open, and how many are open at once, and closes each soon
// after it opened (a person pressing OK).
class BoxCloser : public QObject {
public:
    BoxCloser()
    {
        qApp->installEventFilter(this);
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) box->done(QMessageBox::Ok);
        });
        m_timer.start();
    }
    ~BoxCloser() override { qApp->removeEventFilter(this); }
    int shown = 0;
    int open = 0;
    int mostOpen = 0;
    QStringList texts;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        // The receiver first: events posted to other objects were made on other threads
        // and handed over by Qt's queue, and this filter has no business reading them.
        auto* box = qobject_cast<QMessageBox*>(object);
        if (!box) return false;
        if (event->type() != QEvent::Show && event->type() != QEvent::Hide) return false;
        if (event->type() == QEvent::Show) {
            ++shown;
            mostOpen = std::max(mostOpen, ++open);
            texts << box->text();
        } else {
            --open;
        }
        return false;
    }

private:
    QTimer m_timer;
};

// A service whose every answer is a body far larger than the client's cap: `chunk` bytes
// every `pause` up to `total` (sent at once, or dripped), its length announced or not. Each
// connection has a thread of its own and records how much it got out before the client
// went away.
class OversizedReplyServer {
public:
    struct Shape {
        std::size_t chunk = 64 * 1024;
        std::chrono::milliseconds pause{0};
        std::size_t total = 256u * 1024u * 1024u;
        bool announceLength = false;
    };
    explicit OversizedReplyServer(Shape shape) : m_shape(shape)
    {
        const LoopbackListener listener = listenOnLoopback();
        m_listen = listener.fd;
        if (m_listen < 0) return;
        m_port = listener.port;
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~OversizedReplyServer()
    {
        m_stop = true;
        if (m_acceptor.joinable()) m_acceptor.join();
        for (auto& t : m_connections) t.join();
        if (m_listen >= 0) ::close(m_listen);
    }
    OversizedReplyServer(const OversizedReplyServer&) = delete;
    OversizedReplyServer& operator=(const OversizedReplyServer&) = delete;

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::u16string wideBaseUrl() const
    {
        const std::string s = baseUrl();
        return std::u16string(s.begin(), s.end());
    }
    struct Served {
        std::string requestLine;
        std::size_t sent = 0;
        bool finished = false;
    };
    std::vector<Served> served() const
    {
        std::lock_guard guard(m_lock);
        return m_served;
    }
    int connectionsTo(const std::string& path) const
    {
        int n = 0;
        for (const Served& s : served()) n += s.requestLine.find(" " + path) != std::string::npos;
        return n;
    }

private:
    void acceptLoop()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            std::size_t index;
            {
                std::lock_guard guard(m_lock);
                index = m_served.size();
                m_served.emplace_back();
            }
            m_connections.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }
    void serve(int fd, std::size_t index)
    {
        std::string request;
        char buf[4096];
        while (!m_stop && request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard guard(m_lock);
            m_served[index].requestLine = request.substr(0, request.find("\r\n"));
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
        if (m_shape.announceLength) head += "Content-Length: " + std::to_string(m_shape.total) + "\r\n";
        head += "\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string piece(m_shape.chunk, ' ');
        std::size_t sent = 0;
        while (!m_stop && sent < m_shape.total) {
            const ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), m_shape.total - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
            {
                std::lock_guard guard(m_lock);
                m_served[index].sent = sent;
            }
            for (auto waited = 0ms; !m_stop && waited < m_shape.pause; waited += 10ms)
                std::this_thread::sleep_for(std::min(10ms, m_shape.pause));
        }
        ::close(fd);
        std::lock_guard guard(m_lock);
        m_served[index].finished = true;
    }

    Shape m_shape;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;  // the acceptor's until it is joined
    mutable std::mutex m_lock;               // guards m_served
    std::vector<Served> m_served;
};

class HostilePeersTest : public DevServiceSuite {
protected:
    void SetUp() override
    {
        m_window = std::make_unique<WindowUnderTest>(*s_service);
        ASSERT_TRUE(m_window->signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
        CLoginDlg& dlg = m_window->dlg();
        engineSetWindow(&dlg);
        // Every message the window handled, counted as it is handled.
        MessageBus::instance().setHandler([this, &dlg](unsigned m, std::uintptr_t w, std::intptr_t l) {
            if (m == wm::kMsgDriverMessage) ++m_engineMessages;
            return dlg.dispatchMessage(m, w, l);
        });
    }
    void TearDown() override
    {
        m_link.reset();
        cancelAllTransfers();
        EXPECT_TRUE(waitForRequestsIdle(std::chrono::seconds(10)));
        resumeTransfers();
        ClientState::instance().setApiBaseUrl(s_service->baseUrl());
        engineSetWindow(nullptr);
        resetProcessEngineChannel();
        m_window.reset();
    }
    CLoginDlg& dlg() { return m_window->dlg(); }
    EngineLinkUnderTest& link()
    {
        if (!m_link) m_link = std::make_unique<EngineLinkUnderTest>();
        return *m_link;
    }
    // Spins the window's loop until `count` engine messages were handled.
    bool waitForEngineMessages(int count, int timeoutMs = 10000)
    {
        return waitUntil([&] { return m_engineMessages >= count; }, timeoutMs);
    }

    std::unique_ptr<WindowUnderTest> m_window;
    std::unique_ptr<EngineLinkUnderTest> m_link;
    int m_engineMessages = 0;
};

const std::string kMismatch = R"({"state":1})";
const std::string kPermission = R"({"state":7,"msg":"0"})";
const std::string kIgnored = R"({"state":6})";

TEST_F(HostilePeersTest, StrangerOnTheClientPortIsNeitherShownNorAnswered)
{
    DatagramPeer engine(INADDR_LOOPBACK);
    DatagramPeer stranger(0x7F000002);
    if (!stranger.ready()) GTEST_SKIP() << "cannot bind 127.0.0.2 here";
    ASSERT_TRUE(engine.ready());
    BoxCloser boxes;
    TipAnswerer tips(2);
    const std::uint16_t port = link().clientPort();
    ASSERT_NE(port, 0);

    for (int i = 0; i < 40; ++i) {
        stranger.send(kMismatch, port);
        stranger.send(kPermission, port);
    }
    // The engine's own messages after the stranger's: once they are through, the stranger's
    // were read (and dropped) before them. A permission check of the engine goes through the
    // same queue as any the stranger's could have joined.
    engine.send(kIgnored, port);
    engine.send(kPermission, port);
    ASSERT_TRUE(waitForEngineMessages(1));
    const auto answers = engine.receiveAnswers(1, 15s);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0] == "true" || answers[0] == "false") << answers[0];
    QCoreApplication::processEvents();

    EXPECT_EQ(boxes.shown, 0) << boxes.texts.join('|').toStdString();
    EXPECT_FALSE(stranger.receive(100ms)) << "the stranger was answered";
    // The marker and what the engine's one check reported (a count or an over-limit), nothing else.
    EXPECT_TRUE(waitUntil([&] { return m_engineMessages >= 2; }, 5000));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(m_engineMessages, 2);
}

TEST_F(HostilePeersTest, MismatchAndPermissionBurstsKeepTheWindowServingEvents)
{
    DatagramPeer engine(INADDR_LOOPBACK);
    DatagramPeer stranger(0x7F000002);
    ASSERT_TRUE(engine.ready());
    BoxCloser boxes;
    TipAnswerer tips(2);
    const std::uint16_t port = link().clientPort();
    ASSERT_NE(port, 0);

    ResponsivenessProbe probe;
    constexpr int kRounds = 10;
    constexpr int kMismatchesPerRound = 30;
    constexpr int kChecksPerRound = 10;
    std::vector<std::string> answers;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kMismatchesPerRound; ++i) {
            engine.send(kMismatch, port);
            if (i % 3 == 0) engine.send(kPermission, port);
            if (stranger.ready()) stranger.send(i % 2 ? kMismatch : kPermission, port);
        }
        // Keep the window's loop turning a little between bursts, as the program's would.
        waitUntil([] { return false; }, 50);
    }
    const auto all = engine.receiveAnswers(kRounds * kChecksPerRound, 60s);
    answers.insert(answers.end(), all.begin(), all.end());
    ASSERT_TRUE(waitForEngineMessages(kRounds * kMismatchesPerRound, 30000)) << m_engineMessages;
    waitUntil([&] { return boxes.open == 0 && !CTip::instance().isOpen(); }, 5000);
    probe.stop();

    // Every check was answered (the first ones by the service, the rest at once), and only the engine.
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(kRounds * kChecksPerRound));
    for (const auto& a : answers) EXPECT_TRUE(a == "true" || a == "false") << a;
    EXPECT_FALSE(stranger.receive(100ms)) << "the stranger was answered";
    // The version box: shown, never one inside another.
    EXPECT_GE(boxes.shown, 1);
    EXPECT_EQ(boxes.mostOpen, 1);
    for (const QString& text : boxes.texts) EXPECT_EQ(text, QStringLiteral("驱动版本错误，请重新启动软件！"));
    EXPECT_GT(probe.rounds(), 10);
    EXPECT_LT(probe.worst(), kResponsiveBound) << probe.rounds() << " rounds";
    std::printf("bursts: %d boxes, %d probe rounds, worst wait %lld ms\n", boxes.shown, probe.rounds(),
                static_cast<long long>(probe.worst().count()));
}

TEST_F(HostilePeersTest, FloodsOfEveryOtherStateKeepTheWindowServingEvents)
{
    // Each state makes the window do something (ready: the overlay completes and the lines
    // go out; failure, no lines, over the limit: a pop-up; an unknown state: nothing). The
    // malformed ones never reach the window.
    struct Flood {
        std::string text;
        bool reachesWindow;
        bool fewPaints = false;  // each message changes the window: its paints are coalesced
    };
    const std::vector<Flood> floods = {
        {R"({"state":2})", true, true}, {R"({"state":4})", true}, {R"({"state":5})", true},
        {R"({"state":171})", true},     {R"({"state":99})", true}, {"not json", false},
        {"[1,2]", false},               {std::string(1600, '{'), false},
    };
    DatagramPeer engine(INADDR_LOOPBACK);
    ASSERT_TRUE(engine.ready());
    BoxCloser boxes;
    TipAnswerer tips(2);
    const std::uint16_t port = link().clientPort();
    ASSERT_NE(port, 0);
    constexpr int kRounds = 10;
    constexpr int kPerRound = 50;
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.text.substr(0, 20));
        ResponsivenessProbe probe;
        PaintCounter paints;
        dlg().window()->installEventFilter(&paints);
        const int before = m_engineMessages;
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kPerRound; ++i) engine.send(flood.text, port);
            // Each burst whole, then the next: bursts that pile up while a loaded machine
            // keeps the link's reader waiting would overflow the socket's receive buffer,
            // and the kernel's losses are not the window's.
            if (flood.reachesWindow) waitForEngineMessages(before + (round + 1) * kPerRound, 10000);
            waitUntil([] { return false; }, 20);
        }
        // A marker behind the flood: once it is handled, so is everything before it.
        engine.send(kIgnored, port);
        const int expected = (flood.reachesWindow ? kRounds * kPerRound : 0) + 1;
        ASSERT_TRUE(waitForEngineMessages(before + expected, 30000)) << m_engineMessages - before;
        waitUntil([] { return !CTip::instance().isOpen(); }, 5000);
        probe.stop();
        dlg().window()->removeEventFilter(&paints);
        EXPECT_EQ(m_engineMessages - before, expected);
        if (flood.fewPaints) {
            EXPECT_LT(paints.paints.load(), kRounds * kPerRound / 5) << "a full paint for each message";
        }
        EXPECT_GT(probe.rounds(), 5);
        EXPECT_LT(probe.worst(), kResponsiveBound) << probe.rounds() << " rounds";
        std::printf("%s: %d paints, %d probe rounds, worst wait %lld ms\n", flood.text.substr(0, 12).c_str(),
                    paints.paints.load(), probe.rounds(), static_cast<long long>(probe.worst().count()));
    }
    EXPECT_EQ(boxes.shown, 0) << boxes.texts.join('|').toStdString();
}

// Starts every request the window makes of its service on its own (no reply needed first).
void startWindowRequests(CLoginDlg& dlg, const std::string& pictureBase)
{
    click(dlg, "ID_btn_movereg");  // the picture code
    click(dlg, "ID_ChangeCode");
    setEditText(dlg, "ID_PhoneNum", QStringLiteral("13800000000"));
    setEditText(dlg, "ID_BtnpictureCheck", QStringLiteral("1234"));
    click(dlg, "ID_PhoneCode");  // the SMS code
    dlg.noticeBoard().startPoller();  // polls now
    dlg.noticeBoard().setQrPictureUrl(pictureBase + "/qr.png");
    dlg.noticeBoard().downloadQrPicture();
    startHeartbeat();
    startUserInfo();
}

TEST_F(HostilePeersTest, OversizedRepliesAreRefusedAtTheCapWhileTheWindowServesEvents)
{
    struct Case {
        const char* name;
        OversizedReplyServer::Shape shape;
    };
    const Case cases[] = {
        {"at once, no length", {64 * 1024, 0ms, 256u << 20, false}},
        {"length announced", {64 * 1024, 0ms, 256u << 20, true}},
        {"dripped", {64 * 1024, 10ms, 256u << 20, false}},
    };
    DatagramPeer engine(INADDR_LOOPBACK);
    ASSERT_TRUE(engine.ready());
    const std::uint16_t port = link().clientPort();
    ASSERT_NE(port, 0);
    BoxCloser boxes;
    TipAnswerer tips(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OversizedReplyServer server(c.shape);
        ClientState::instance().setApiBaseUrl(server.wideBaseUrl());
        ResponsivenessProbe probe;
        startWindowRequests(dlg(), server.baseUrl());
        engine.send(kPermission, port);  // checked with the service, which answers too much

        // Every request ends by itself, none waits for the whole body.
        EXPECT_TRUE(waitUntil([] { return runningRequestCount() == 0; }, 60000)) << runningRequestCount();
        const auto answers = engine.receiveAnswers(1, 60s);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], "false") << "a refused reply is a failed check";
        ASSERT_TRUE(waitUntil([&] {
            const auto all = server.served();
            return std::all_of(all.begin(), all.end(), [](const auto& s) { return s.finished; });
        }, 30000));
        probe.stop();

        const auto served = server.served();
        EXPECT_GE(served.size(), 7u);
        EXPECT_GE(server.connectionsTo("/hang/newpc/check_terminal_redis"), 1);
        for (const auto& s : served)
            EXPECT_LT(s.sent, 16 * kMaxReplyBytes) << s.requestLine << ": the client read on past the cap";
        EXPECT_GT(probe.rounds(), 5);
        EXPECT_LT(probe.worst(), kResponsiveBound) << probe.rounds() << " rounds";
        std::printf("%s: %zu replies refused, %d probe rounds, worst wait %lld ms\n", c.name, served.size(),
                    probe.rounds(), static_cast<long long>(probe.worst().count()));
    }
    EXPECT_EQ(boxes.shown, 0) << boxes.texts.join('|').toStdString();
}

TEST_F(HostilePeersTest, PermissionBurstWhileTheServiceDripsIsRefusedAtOnceAndQuitEndsInSeconds)
{
    // A reply that never ends and never reaches the cap: each check waits for its time-out.
    OversizedReplyServer server({16, 100ms, 1u << 20, false});
    ClientState::instance().setApiBaseUrl(server.wideBaseUrl());
    DatagramPeer engine(INADDR_LOOPBACK);
    ASSERT_TRUE(engine.ready());
    BoxCloser boxes;
    TipAnswerer tips(2);
    const std::uint16_t port = link().clientPort();
    ASSERT_NE(port, 0);
    ResponsivenessProbe probe;

    engine.send(kPermission, port);
    ASSERT_TRUE(waitUntil([&] { return server.connectionsTo("/hang/newpc/check_terminal_redis") >= 1; }, 10000));
    constexpr int kBurst = 20;
    for (int i = 0; i < kBurst; ++i) engine.send(kPermission, port);
    // Two wait behind the running check; the others are answered at once, not after it.
    const auto refused = engine.receiveAnswers(kBurst - 2, 10s);
    EXPECT_EQ(refused.size(), static_cast<std::size_t>(kBurst - 2));
    for (const auto& a : refused) EXPECT_EQ(a, "false");
    waitUntil([] { return false; }, 200);
    probe.stop();
    EXPECT_GT(probe.rounds(), 5);
    EXPECT_LT(probe.worst(), kResponsiveBound) << probe.rounds() << " rounds";

    // The exit sequence's engine step, while the check still waits for the service: it must
    // not wait out the check's attempts.
    const auto start = Clock::now();
    link().shutdown();
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(boxes.shown, 0) << boxes.texts.join('|').toStdString();
}

}  // namespace
}  // namespace norvela::testing
