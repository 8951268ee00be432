#include "app/message_bus.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(MessageBus, SendFromAWorkerRunsOnTheLoopThreadAndWaits) {
    int argc = 1;
    char name[] = "app_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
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
TEST(MessageBus, ClosingOrClearingReleasesASenderTheLoopNeverServes) {
    int argc = 1;
    char name[] = "app_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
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

}  // namespace
