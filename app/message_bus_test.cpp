#include "app/message_bus.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

// Each case has the process's application object, whose loop is the window's thread.
class MessageBus : public ::testing::Test {
protected:
    int argc = 1;
    char name[10] = "app_tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

TEST_F(MessageBus, SendFromAWorkerRunsOnTheLoopThreadAndWaits) {
    auto& bus = norvela::MessageBus::instance();
    const auto loopThread = std::this_thread::get_id();
    std::atomic<bool> ranOnLoop{false};
    std::vector<unsigned> seen;
    bus.setHandler([&](unsigned msg, std::uintptr_t w, std::intptr_t l) -> std::intptr_t {
        ranOnLoop = std::this_thread::get_id() == loopThread;
        seen.push_back(msg);
        return static_cast<std::intptr_t>(w) + l;
    });
    std::intptr_t sent = 0;
    bool posted = false;
    std::thread worker([&] {
        posted = bus.post(2067, 1, 2);
        sent = bus.send(2068, 40, 2);  // queued after the post, so it sees it handled first
        QMetaObject::invokeMethod(&app, [&] { app.quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();
    EXPECT_TRUE(posted);
    EXPECT_EQ(sent, 42);
    EXPECT_TRUE(ranOnLoop);
    EXPECT_EQ(seen, (std::vector<unsigned>{2067, 2068}));
    bus.clearHandler();
    EXPECT_EQ(bus.send(1, 1, 1), 0);
    EXPECT_FALSE(bus.post(1, 1, 1));
}

// A worker that sends while the window's loop no longer turns (the exit sequence) must
// not stay blocked: closing the bus, like removing the handler, lets it go with 0.
TEST_F(MessageBus, ClosingOrClearingReleasesASenderTheLoopNeverServes) {
    auto& bus = norvela::MessageBus::instance();
    std::atomic<int> handled{0};
    bus.setHandler([&](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t { return ++handled; });

    for (const bool byClose : {true, false}) {
        std::atomic<bool> returned{false};
        std::intptr_t result = -1;
        std::thread worker([&] {
            result = bus.send(2140, 1, 2);  // the loop below never runs: nobody serves it
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(returned);
        if (byClose) bus.close();
        else bus.clearHandler();
        worker.join();
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(bus.post(2067, 0, 0));
        bus.reopen();
        bus.setHandler([&](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t { return ++handled; });
    }
    // Nothing dropped reaches the handler later.
    QCoreApplication::processEvents();
    EXPECT_EQ(handled, 0);
    bus.clearHandler();
}

// An object that counts the copies of it alive, to see who frees a message's payload.
struct Tracked {
    static inline std::atomic<int> alive{0};
    explicit Tracked(std::string t) : text(std::move(t)) { ++alive; }
    ~Tracked() { --alive; }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    std::string text;
};

// A payload that reaches the handler is the handler's; one that never does (nobody listens,
// or the bus closes or loses its handler while the message waits in the queue) is freed by
// the bus, posted or sent.
TEST_F(MessageBus, APayloadIsTheHandlersOnceDeliveredAndFreedByTheBusWhenNot) {
    auto& bus = norvela::MessageBus::instance();
    ASSERT_EQ(Tracked::alive, 0);

    // Delivered: the handler takes it and decides; here it keeps it past the handler.
    std::unique_ptr<Tracked> kept;
    bus.setHandler([&](unsigned msg, std::uintptr_t w, std::intptr_t l) -> std::intptr_t {
        auto payload = norvela::MessageBus::take<Tracked>(w);
        if (msg == 2067) kept = std::move(payload);
        return l;
    });
    std::intptr_t sent = 0;
    std::thread worker([&] {
        EXPECT_TRUE(bus.post(2067, std::make_unique<Tracked>("posted")));
        sent = bus.send(2070, std::make_unique<Tracked>("sent"), 7);
        QMetaObject::invokeMethod(&app, [&] { app.quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();
    EXPECT_EQ(sent, 7);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text, "posted");
    EXPECT_EQ(Tracked::alive, 1);  // the sent one went with its handler
    kept.reset();

    // Never delivered.
    enum class Ending { Close, ClearHandler, NoHandler };
    for (const Ending ending : {Ending::Close, Ending::ClearHandler, Ending::NoHandler}) {
        SCOPED_TRACE(static_cast<int>(ending));
        std::atomic<int> handled{0};
        if (ending != Ending::NoHandler)
            bus.setHandler([&](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t { return ++handled; });
        const bool posted = bus.post(2067, std::make_unique<Tracked>("queued"));
        EXPECT_EQ(posted, ending != Ending::NoHandler);
        std::intptr_t result = -1;
        std::thread sender([&] { result = bus.send(2140, std::make_unique<Tracked>("waiting")); });
        if (ending != Ending::NoHandler) {
            // Both wait in the queue: the loop does not turn until the end below.
            while (Tracked::alive < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(Tracked::alive, 2);
            if (ending == Ending::Close) bus.close();
            else bus.clearHandler();
        }
        sender.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Tracked::alive, 0);
        QCoreApplication::processEvents();
        EXPECT_EQ(handled, 0);
        bus.reopen();
        bus.clearHandler();
    }
}

// A call handed to the window's thread runs there while the sender waits, with what the
// sender's thread holds; an object lent with sendRef is read in place.
TEST_F(MessageBus, CallsAndLentObjectsRunOnTheLoopThread) {
    auto& bus = norvela::MessageBus::instance();
    const auto loopThread = std::this_thread::get_id();
    std::u16string shown;
    bus.setHandler([&](unsigned msg, std::uintptr_t w, std::intptr_t) -> std::intptr_t {
        if (msg == 3041) return norvela::MessageBus::runCall(w);
        if (const auto* text = norvela::MessageBus::borrowed<const std::u16string>(w)) shown = *text;
        return 1;
    });
    bool ranOnLoop = false;
    int local = 0;
    std::intptr_t lent = 0, zero = 0;
    std::thread worker([&] {
        const std::function<void()> call = [&] {
            ranOnLoop = std::this_thread::get_id() == loopThread;
            local = 42;
        };
        bus.sendCall(3041, call);
        const std::u16string text = u"连接成功";
        lent = bus.sendRef(3027, text);
        zero = bus.send(3027, 0, 0);  // no object: nothing read
        QMetaObject::invokeMethod(&app, [&] { app.quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();
    EXPECT_TRUE(ranOnLoop);
    EXPECT_EQ(local, 42);
    EXPECT_EQ(lent, 1);
    EXPECT_EQ(zero, 1);
    EXPECT_EQ(shown, u"连接成功");
    bus.clearHandler();
}

}  // namespace
