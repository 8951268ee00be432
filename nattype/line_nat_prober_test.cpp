// The client's NAT prober: off the caller's thread, each line once until it is due again,
// results dropped when the account changes.
#include "nattype/line_nat_prober.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace norvela {
namespace {

using namespace std::chrono_literals;

struct Recorder {
    std::mutex lock;
    std::condition_variable done;
    std::vector<std::pair<std::string, nattype::NatType>> results;
    std::atomic<int> measured{0};
    std::string lastUser, lastPassword;
    std::optional<nattype::StunAddress> lastServer;

    bool waitFor(std::size_t n) {
        std::unique_lock guard(lock);
        return done.wait_for(guard, 5s, [&] { return results.size() >= n; });
    }
};

TEST(LineNatProber, MeasuresEachLineOnceWithTheAccount) {
    Recorder rec;
    const auto caller = std::this_thread::get_id();
    LineNatProber prober(
        [&](const std::string& key, nattype::NatType type) {
            std::lock_guard guard(rec.lock);
            rec.results.emplace_back(key, type);
            rec.done.notify_all();
        },
        [&](nattype::StunAddress line, const std::string& user, const std::string& password,
            std::optional<nattype::StunAddress> server) {
            EXPECT_NE(std::this_thread::get_id(), caller);
            ++rec.measured;
            {
                std::lock_guard guard(rec.lock);
                rec.lastUser = user;
                rec.lastPassword = password;
                rec.lastServer = server;
            }
            nattype::NatReport r;
            r.type = line.address == 0x7f000101 ? nattype::NatType::Open : nattype::NatType::Strict;
            return r;
        });
    prober.setAccount("demo_vip", "Nv-vip-2026", "127.0.0.1:3478");
    const std::vector<NatTarget> lines{{"127.0.1.1", 1080}, {"127.0.1.2", 1080}, {"not an address", 1080}};
    prober.probe(lines);
    prober.probe(lines);  // already queued or measured: nothing more
    ASSERT_TRUE(rec.waitFor(3));
    EXPECT_EQ(rec.measured, 2);  // the bad address is told "—" without a measurement
    EXPECT_EQ(prober.typeOf("127.0.1.1:1080"), nattype::NatType::Open);
    EXPECT_EQ(prober.typeOf("127.0.1.2:1080"), nattype::NatType::Strict);
    EXPECT_EQ(prober.typeOf("127.0.1.9:1080"), nattype::NatType::Unknown);
    EXPECT_EQ(rec.lastUser, "demo_vip");
    EXPECT_EQ(rec.lastPassword, "Nv-vip-2026");
    EXPECT_EQ(rec.lastServer, (nattype::StunAddress{0x7f000001, 3478}));

    // Due again only after ten minutes, or one when the user asks: not within this test.
    prober.probe(lines, true);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.measured, 2);

    // Another account forgets the results and measures again.
    prober.setAccount("demo_soon", "Nv-soon-2026", "127.0.0.1:3478");
    EXPECT_EQ(prober.typeOf("127.0.1.1:1080"), nattype::NatType::Unknown);
    prober.probe(lines);
    ASSERT_TRUE(rec.waitFor(6));
    EXPECT_EQ(rec.measured, 4);
    EXPECT_EQ(rec.lastUser, "demo_soon");
}

TEST(LineNatProber, EndsWithoutWaitingForTheQueue) {
    std::atomic<int> measured{0};
    const auto start = std::chrono::steady_clock::now();
    {
        LineNatProber prober([](const std::string&, nattype::NatType) {},
                             [&](nattype::StunAddress, const std::string&, const std::string&,
                                 std::optional<nattype::StunAddress>) {
                                 ++measured;
                                 std::this_thread::sleep_for(200ms);
                                 return nattype::NatReport{};
                             });
        std::vector<NatTarget> many;
        for (int i = 1; i <= 100; ++i) many.push_back({"127.0.1." + std::to_string(i), 1080});
        prober.probe(many);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(measured, 2);  // the two under way; the queue (at most 64 of 100) was dropped
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace norvela
