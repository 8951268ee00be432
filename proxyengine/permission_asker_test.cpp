// The count exchange against a fake client on loopback ports chosen free.
#include "proxyengine/permission_asker.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace norvela::proxyengine {
namespace {

// Plays the client's side of the count exchange over real loopback sockets and checks what the
// asker makes of the replies. Because ask() blocks its caller, a second thread reads the question,
// notes it and answers from the client's or a stranger's socket; the test joins that thread before
// it looks at what was noted. The later tests go through the queue and the worker instead and read
// the outcome from the ledger.
struct Question {
    int state = 0;
    std::string msg;
};

std::optional<Question> readQuestion(const Datagram& d) {
    Json::Value v;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // The object check comes first because JsonCpp does not accept a string key on an array or a
    // number. A missing "state" reads as 0 and so fails the comparison with 7.
    if (!reader->parse(d.data.data(), d.data.data() + d.data.size(), &v, nullptr) || !v.isObject()) return std::nullopt;
    return Question{v["state"].asInt(), v["msg"].asString()};
}

class CountExchange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.bindLoopback(0));
        ASSERT_TRUE(stranger.bindLoopback(0));
    }

    // The fake client's side: reads one question and answers with each reply in turn.
    std::thread answer(std::vector<std::pair<UdpEndpoint*, std::string>> replies) {
        // The replies are copied into the thread because the parameter is gone once this function
        // returns. The fixture is only pointed to, so each test must join before it ends.
        return std::thread([this, replies] {
            auto d = client.receive(5000);
            if (!d) return;
            seen = readQuestion(*d);
            for (const auto& [from, text] : replies) from->sendTo(d->fromPort, text);
        });
    }

    EngineLog log{"", false};
    CountLedger ledger;
    UdpEndpoint client;    // stands in for the client's port 10570
    UdpEndpoint stranger;  // another local program
    std::optional<Question> seen;
};

// In strangerCannotGrant the stranger's "true" arrives first and is dropped, so the client's
// "false" decides; without the sender check ask() would return true. In oddTextIsNoVerdict "yes"
// and "TRUE" are passed over and the third reply grants.
TEST_F(CountExchange, VerdictsAndTheirSenders) {
    struct Case {
        const char* label;
        int count;
        std::vector<std::pair<bool, std::string>> replies;  // (from the client?, text)
        bool granted;
    } cases[] = {
        {"true", 3, {{true, "true"}}, true},
        {"false", 0, {{true, "false"}}, false},
        {"strangerCannotGrant", 5, {{false, "true"}, {true, "false"}}, false},
        {"oddTextIsNoVerdict", 1, {{true, "yes"}, {true, "TRUE"}, {true, "true"}}, true},
        {"noAnswerMeansRefused", 2, {}, false},
    };
    for (const auto& c : cases) {
        // Long enough for a busy machine when an answer comes; short when none will.
        PermissionAsker asker(client.localPort(), c.replies.empty() ? 300 : 5000, ledger, log);
        ASSERT_TRUE(asker.open());
        std::vector<std::pair<UdpEndpoint*, std::string>> replies;
        for (const auto& [fromClient, text] : c.replies) replies.emplace_back(fromClient ? &client : &stranger, text);
        // Cleared so that a question that never arrives fails the check below instead of passing
        // on the previous case's.
        seen.reset();
        std::thread fake = answer(replies);
        // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends
        // the whole program.
        EXPECT_EQ(asker.ask(c.count), c.granted) << c.label;
        fake.join();
        ASSERT_TRUE(seen) << c.label;
        EXPECT_EQ(seen->state, 7) << c.label;
        EXPECT_EQ(seen->msg, std::to_string(c.count)) << c.label;
    }
}

TEST_F(CountExchange, LateVerdictDoesNotAnswerTheNextQuestion) {
    PermissionAsker asker(client.localPort(), 200, ledger, log);
    ASSERT_TRUE(asker.open());
    std::thread fake = answer({});
    EXPECT_FALSE(asker.ask(0));
    fake.join();
    client.sendTo(asker.localPort(), "true");  // too late for the first question
    // Gives the datagram time to reach the asker's socket, so that the drain at the start of the
    // next ask() has something to discard. Undrained, it would grant the second question.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread second = answer({});
    EXPECT_FALSE(asker.ask(0));
    second.join();
}

TEST_F(CountExchange, WorkerSettlesQueuedProcessesWithTheCurrentCount) {
    PermissionAsker asker(client.localPort(), 3000, ledger, log);
    ASSERT_TRUE(asker.open());
    asker.start();
    const ProcessKey first{100, 1}, second{200, 2};
    ASSERT_TRUE(ledger.markPending(first));
    ASSERT_TRUE(ledger.markPending(second));

    std::thread fake([&] {
        std::vector<std::string> counts;
        for (const char* verdict : {"true", "false"}) {
            auto d = client.receive(5000);
            if (!d) return;
            counts.push_back(readQuestion(*d)->msg);
            client.sendTo(d->fromPort, verdict);
        }
        EXPECT_EQ(counts, (std::vector<std::string>{"0", "1"}));
    });
    asker.enqueue(first, "a.exe");
    asker.enqueue(second, "b.exe");
    fake.join();
    // The fake client is done once its verdict is sent, but the worker still has to read and
    // settle it; this polls for up to 250 times 20 ms, five seconds.
    for (int i = 0; i < 250 && ledger.verdict(second) == CountVerdict::Pending; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ledger.verdict(first), CountVerdict::Granted);
    EXPECT_EQ(ledger.verdict(second), CountVerdict::Refused);
    asker.stop();
}

TEST_F(CountExchange, StopEndsAWaitingQuestion) {
    PermissionAsker asker(client.localPort(), 60000, ledger, log);
    ASSERT_TRUE(asker.open());
    asker.start();
    const ProcessKey p{7, 7};
    ledger.markPending(p);
    asker.enqueue(p, "x.exe");
    ASSERT_TRUE(client.receive(5000));  // the question is out; nobody answers
    asker.stop();                       // returns although the time-out is a minute
    // No polling is needed: stop() joins the worker, which settles the interrupted question as
    // refused before it looks at the flag again.
    EXPECT_EQ(ledger.verdict(p), CountVerdict::Refused);
}

}  // namespace
}  // namespace norvela::proxyengine
