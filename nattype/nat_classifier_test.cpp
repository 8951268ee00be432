// RFC 5780's tests against a table of made-up networks: a NAT of each mapping and filtering
// behaviour in front of a server that answers, lies or stays silent.
#include "nattype/nat_classifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <thread>

namespace norvela::nattype {
namespace {

constexpr StunAddress kPrimary{0x0ac80902, 3478};
constexpr StunAddress kOther{0x0ac80903, 3479};
constexpr std::uint32_t kPublic = 0x0ac80901;

// How the server treats a request to answer from elsewhere: Honest obeys it, IgnoresChange answers
// from the endpoint asked, RefusesChange sends an error. NoOtherAddress obeys but names no second
// address, and Silent never answers.
enum class Server { Honest, Silent, NoOtherAddress, IgnoresChange, RefusesChange };

struct Network {
    Behaviour mapping;
    Behaviour filtering;
    Server server = Server::Honest;
    int dropFirst = 0;  // requests lost on the way, to be sent again
};

// The NAT and the server in one: what a send produces arrives at the next receive.
class FakePath : public DatagramPath {
public:
    explicit FakePath(Network n) : m_net(n) {}

    // Returns true even for a request that is lost, unanswered or filtered, as with real UDP: the
    // caller learns of it only through silence in receive().
    bool send(StunAddress to, const Bytes& payload) override {
        // A lost request leaves before m_sentTo is filled, so it opens no filter and gets no
        // answer.
        if (m_dropped < m_net.dropFirst) {
            ++m_dropped;
            return true;
        }
        // Recorded before passes() is asked, so an answer from the very endpoint just asked gets
        // through every filter.
        m_sentTo.insert({to.address, to.port});
        const StunAddress mapped{kPublic, mappedPort(to)};
        const auto request = parseStun(payload.data(), payload.size());
        if (!request || m_net.server == Server::Silent) return true;
        const bool atPrimary = to.address == kPrimary.address;
        const bool atFirstPort = to.port == kPrimary.port;
        bool changeIp = request->changeIp, changePort = request->changePort;
        if (m_net.server == Server::IgnoresChange) changeIp = changePort = false;
        const StunAddress origin{(atPrimary != changeIp) ? kPrimary.address : kOther.address,
                                 (atFirstPort != changePort) ? kPrimary.port : kOther.port};
        Bytes answer;
        // The origin above has already followed the flags, so the error comes from the changed
        // endpoint. The table pairs this server with open filtering, which lets it arrive.
        if (m_net.server == Server::RefusesChange && (request->changeIp || request->changePort)) {
            answer = bindingError(request->id, 420, {kChangeRequest});
        } else {
            const std::optional<StunAddress> other =
                m_net.server == Server::NoOtherAddress ? std::nullopt
                                                       : std::optional<StunAddress>{{atPrimary ? kOther.address : kPrimary.address,
                                                                                    atFirstPort ? kOther.port : kPrimary.port}};
            answer = bindingSuccess(request->id, mapped, other, origin);
        }
        // The filter judges the address the answer leaves from, not the one the request went to; a
        // blocked answer looks just like a lost one.
        if (!passes(origin)) return true;
        // A stray datagram first: the classifier must skip it.
        m_queue.push_back({origin, Bytes{1, 2, 3}});
        m_queue.push_back({origin, std::move(answer)});
        return true;
    }

    // Only send() fills the queue, so with an empty queue nothing can arrive during the wait and
    // the whole timeout is slept. Real time has to pass, because the tests check the classifier's
    // own time limits.
    std::optional<Datagram> receive(int timeoutMs) override {
        if (m_queue.empty()) {
            m_waitedMs += timeoutMs;
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
            return std::nullopt;
        }
        Datagram d = std::move(m_queue.front());
        m_queue.pop_front();
        return d;
    }

private:
    std::uint16_t mappedPort(StunAddress to) const {
        switch (m_net.mapping) {
        case Behaviour::AddressDependent: return static_cast<std::uint16_t>(40000 + (to.address & 0xff));
        case Behaviour::AddressPortDependent: return static_cast<std::uint16_t>(40000 + (to.address & 0xff) * 7 + to.port % 7);
        default: return 40000;
        }
    }
    // Address filtering accepts any port of an address already sent to, while port filtering needs
    // the exact pair.
    bool passes(StunAddress from) const {
        switch (m_net.filtering) {
        case Behaviour::AddressDependent:
            for (const auto& [a, p] : m_sentTo) {
                if (a == from.address) return true;
            }
            return false;
        case Behaviour::AddressPortDependent: return m_sentTo.count({from.address, from.port}) > 0;
        default: return true;
        }
    }

    Network m_net;
    int m_dropped = 0;
    std::set<std::pair<std::uint32_t, std::uint16_t>> m_sentTo;
    std::deque<Datagram> m_queue;
    int m_waitedMs = 0;
};

struct Case {
    const char* name;
    Network network;
    NatType type;
    Behaviour mapping;
    Behaviour filtering;
};

using B = Behaviour;

// Entries that name only two behaviours get an honest server and no loss. Mapping outranks
// filtering: port_mapping_open_filter is Strict although its filter is open. A server that cannot
// run the tests must leave both behaviours Unknown, not a guess taken from half of them.
const Case kCases[] = {
    {"open", {B::EndpointIndependent, B::EndpointIndependent}, NatType::Open, B::EndpointIndependent, B::EndpointIndependent},
    {"address_filtering", {B::EndpointIndependent, B::AddressDependent}, NatType::Moderate, B::EndpointIndependent, B::AddressDependent},
    {"port_filtering", {B::EndpointIndependent, B::AddressPortDependent}, NatType::Moderate, B::EndpointIndependent,
     B::AddressPortDependent},
    {"address_mapping", {B::AddressDependent, B::AddressPortDependent}, NatType::Strict, B::AddressDependent, B::AddressPortDependent},
    {"port_mapping", {B::AddressPortDependent, B::AddressPortDependent}, NatType::Strict, B::AddressPortDependent,
     B::AddressPortDependent},
    {"port_mapping_open_filter", {B::AddressPortDependent, B::EndpointIndependent}, NatType::Strict, B::AddressPortDependent,
     B::EndpointIndependent},
    {"lossy_open", {B::EndpointIndependent, B::EndpointIndependent, Server::Honest, 2}, NatType::Open, B::EndpointIndependent,
     B::EndpointIndependent},
    {"silent_server", {B::EndpointIndependent, B::EndpointIndependent, Server::Silent}, NatType::Unknown, B::Unknown, B::Unknown},
    {"one_address_server", {B::EndpointIndependent, B::EndpointIndependent, Server::NoOtherAddress}, NatType::Unknown,
     B::Unknown, B::Unknown},
    {"server_ignores_change", {B::EndpointIndependent, B::EndpointIndependent, Server::IgnoresChange}, NatType::Unknown,
     B::Unknown, B::Unknown},
    {"server_refuses_change", {B::EndpointIndependent, B::EndpointIndependent, Server::RefusesChange}, NatType::Unknown,
     B::Unknown, B::Unknown},
};

// The table's tests run under the prefix Networks/, so the plain TESTs below can use the same
// suite name without this fixture.
class Classification : public ::testing::TestWithParam<Case> {};

TEST_P(Classification, GivesTheTypeOfTheNetwork) {
    const Case& c = GetParam();
    FakePath path(c.network);
    // With resends at 20 and 60 ms, lossy_open loses the sends at 0 and 20 ms and is answered at
    // 60, well inside the 150 ms of one transaction.
    const StunTiming timing{20, 150, 1000};
    const NatReport r = classify(path, kPrimary, timing);
    EXPECT_EQ(r.type, c.type) << r.why;
    EXPECT_EQ(r.mapping, c.mapping) << r.why;
    EXPECT_EQ(r.filtering, c.filtering) << r.why;
    EXPECT_LE(r.elapsedMs, timing.totalMs + 100);
    // Every server but the silent one answers the first plain request, so the mapped address is
    // known even where the type stays Unknown.
    if (c.network.server != Server::Silent) {
        ASSERT_TRUE(r.mapped);
        EXPECT_EQ(r.mapped->address, kPublic);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which binds the name field of each case.
INSTANTIATE_TEST_SUITE_P(Networks, Classification, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Classification, SilentServerEndsWithinItsTimeLimit) {
    FakePath path({B::EndpointIndependent, B::EndpointIndependent, Server::Silent});
    const StunTiming timing{10, 5000, 300};  // the whole limit is shorter than one transaction's
    const auto start = std::chrono::steady_clock::now();
    const NatReport r = classify(path, kPrimary, timing);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.type, NatType::Unknown);
    EXPECT_FALSE(r.serverAnswered);
    EXPECT_LT(ms, 1000);
    // Retransmitted at doubling intervals: 0, 10, 30, 70, 150 ms and no more within 300 (a
    // loaded machine may fit fewer, never more).
    EXPECT_GE(r.requests, 3);
    EXPECT_LE(r.requests, 5);
}

// Both time limits lie far above the 1000 ms checked at the end, so only the flag, set at 150 ms,
// can end the run in time.
TEST(Classification, CancelEndsTheTestsEarly) {
    FakePath path({B::EndpointIndependent, B::EndpointIndependent, Server::Silent});
    std::atomic<bool> cancel{false};
    StunTiming timing{50, 5000, 20000};
    timing.cancel = &cancel;
    std::thread owner([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const NatReport r = classify(path, kPrimary, timing);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Joined before any check: destroying a thread that is still joinable ends the program, and
    // the thread uses the local flag.
    owner.join();
    EXPECT_EQ(r.type, NatType::Unknown);
    EXPECT_LT(ms, 1000);
}

TEST(Classification, TextsAreTheCellsWords) {
    EXPECT_STREQ(natTypeText(NatType::Open), "开放");
    EXPECT_STREQ(natTypeText(NatType::Moderate), "中等");
    EXPECT_STREQ(natTypeText(NatType::Strict), "严格");
    EXPECT_STREQ(natTypeText(NatType::NoUdp), "不支持UDP");
    EXPECT_STREQ(natTypeText(NatType::Unknown), "—");
}

}  // namespace
}  // namespace norvela::nattype
