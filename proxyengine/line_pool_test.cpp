// The pool of lines: batches in, removals, and the rotation that gives processes their lines.
#include "proxyengine/line_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace norvela::proxyengine {
namespace {

PoolLine line(int n) {
    return {"10.0.0." + std::to_string(n), "108" + std::to_string(n), "city" + std::to_string(n), "isp"};
}

ProcessKey proc(int pid) { return {pid, static_cast<std::uint64_t>(pid) * 10}; }

TEST(LineBatch, ReadsTheClientsStyledArray) {
    // What the client puts into codestr: a styled array, numbers and texts mixed.
    const std::string codestr =
        "[\n   {\n      \"city\" : \"\xe4\xb8\x8a\xe6\xb5\xb7\",\n      \"ip\" : \"1.2.3.4\",\n      \"isp\" : \"t\",\n"
        "      \"port\" : \"1080\"\n   },\n   { \"ip\" : \"5.6.7.8\", \"port\" : 2080 }\n]\n";
    const auto lines = parseLineBatch(codestr);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_EQ((*lines)[0], (PoolLine{"1.2.3.4", "1080", "\xe4\xb8\x8a\xe6\xb5\xb7", "t"}));
    EXPECT_EQ((*lines)[1].address(), "5.6.7.8:2080");
}

TEST(LineBatch, DamagedInput) {
    struct Case {
        const char* text;
        bool parses;
        size_t lines;
    } cases[] = {
        {"", false, 0},
        {"[{\"ip\":\"1.1.1.1\",\"port\":\"1\"}", false, 0},  // truncated
        {"{\"ip\":\"1.1.1.1\"}", false, 0},                  // not an array
        {"[]", true, 0},
        {"[1, \"x\", null, [], {\"ip\":\"\",\"port\":\"1\"}, {\"ip\":\"1.1.1.1\"}]", true, 0},
        {"[{\"ip\":{\"a\":1},\"port\":\"1\"}, {\"ip\":\"2.2.2.2\",\"port\":\"3\",\"city\":[1]}]", true, 1},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto lines = parseLineBatch(c.text, &why);
        EXPECT_EQ(lines.has_value(), c.parses) << c.text;
        if (lines) EXPECT_EQ(lines->size(), c.lines) << c.text;
        else EXPECT_FALSE(why.empty());
    }
}

TEST(LinePool, KnownAddressIsUpdatedNotDoubled) {
    LinePool pool;
    EXPECT_EQ(pool.add({line(1), line(2)}), 2u);
    PoolLine moved = line(1);
    moved.city = "elsewhere";
    EXPECT_EQ(pool.add({moved, line(3)}), 1u);
    ASSERT_EQ(pool.size(), 3u);
    EXPECT_EQ(pool.lines()[0].city, "elsewhere");
}

TEST(LinePool, RemovalTakesEveryPortOfTheAddress) {
    LinePool pool;
    PoolLine other = line(1);
    other.port = "9999";
    pool.add({line(1), other, line(2)});
    EXPECT_EQ(pool.removeIp("10.0.0.1"), 2u);
    EXPECT_EQ(pool.removeIp("10.0.0.1"), 0u);
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.lines()[0], line(2));
}

TEST(LinePool, ProcessesGetLinesInRotationAndKeepThem) {
    LinePool pool;
    pool.add({line(1), line(2), line(3)});
    std::vector<std::string> got;
    for (int pid = 100; pid < 105; ++pid) got.push_back(pool.lineFor(proc(pid))->ip);
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.1", "10.0.0.2"}));
    // Asking again changes nothing.
    EXPECT_EQ(pool.lineFor(proc(101))->ip, "10.0.0.2");
    EXPECT_EQ(pool.lineFor(proc(103))->ip, "10.0.0.1");
}

TEST(LinePool, ProcessWhoseLineWentGetsTheNextOne) {
    LinePool pool;
    pool.add({line(1), line(2), line(3)});
    EXPECT_EQ(pool.lineFor(proc(1))->ip, "10.0.0.1");
    EXPECT_EQ(pool.lineFor(proc(2))->ip, "10.0.0.2");
    pool.removeIp("10.0.0.1");
    // The rotation stood at line 3 and goes on from there.
    EXPECT_EQ(pool.lineFor(proc(1))->ip, "10.0.0.3");
    EXPECT_EQ(pool.lineFor(proc(2))->ip, "10.0.0.2");
    EXPECT_EQ(pool.lineFor(proc(3))->ip, "10.0.0.2");
}

TEST(LinePool, EmptyPoolGivesNoLineAndForgottenProcessesStartAfresh) {
    LinePool pool;
    EXPECT_EQ(pool.lineFor(proc(1)), std::nullopt);
    pool.add({line(1), line(2)});
    EXPECT_EQ(pool.lineFor(proc(1))->ip, "10.0.0.1");
    pool.retain({});
    EXPECT_EQ(pool.lineFor(proc(1))->ip, "10.0.0.2");
    pool.removeIp("10.0.0.1");
    pool.removeIp("10.0.0.2");
    EXPECT_TRUE(pool.empty());
    EXPECT_EQ(pool.lineFor(proc(1)), std::nullopt);
}

TEST(LineHealth, NewProgramsGetTheFastestHealthyLineAndKeepIt) {
    using std::chrono::microseconds;
    LinePool pool;
    pool.add({line(1), line(2), line(3)});
    pool.recordHandshake(line(1).address(), microseconds(900));
    pool.recordHandshake(line(2).address(), microseconds(300));
    pool.recordHandshake(line(3).address(), microseconds(600));
    EXPECT_EQ(pool.lineFor(proc(1))->ip, "10.0.0.2");
    EXPECT_EQ(pool.bestLine()->ip, "10.0.0.2");
    // Line 2 grows slow: new programs go elsewhere, the old one keeps its exit address.
    for (int i = 0; i < 10; ++i) pool.recordHandshake(line(2).address(), microseconds(5000));
    EXPECT_EQ(pool.lineFor(proc(2))->ip, "10.0.0.3");
    EXPECT_EQ(pool.lineFor(proc(1))->ip, "10.0.0.2");
}

TEST(LineHealth, ProgramOnADownLineMovesAndAllDownIsTold) {
    LinePool pool;
    pool.add({line(1), line(2)});
    EXPECT_EQ(pool.lineFor(proc(1))->ip, "10.0.0.1");
    pool.markDown(line(1).address());
    EXPECT_TRUE(pool.isDown(line(1).address()));
    EXPECT_FALSE(pool.allDown());
    EXPECT_EQ(pool.lineFor(proc(1))->ip, "10.0.0.2");
    EXPECT_EQ(pool.lineFor(proc(3))->ip, "10.0.0.2");
    pool.markDown(line(2).address());
    EXPECT_TRUE(pool.allDown());
    // With nowhere to go it keeps its line (the report stays true to what it last used).
    EXPECT_EQ(pool.lineFor(proc(1))->ip, "10.0.0.2");
    // A line that answers again is up; a removed line takes its health with it.
    pool.recordHandshake(line(1).address(), std::chrono::microseconds(100));
    EXPECT_FALSE(pool.allDown());
    EXPECT_EQ(pool.lineFor(proc(4))->ip, "10.0.0.1");
    pool.removeIp("10.0.0.2");
    pool.add({line(2)});
    EXPECT_FALSE(pool.isDown(line(2).address()));
    // Health of a line that is not in the pool is not kept.
    pool.markDown("10.9.9.9:1");
    EXPECT_FALSE(pool.isDown("10.9.9.9:1"));
}

TEST(LineHealth, ListenerHearsOnlyChangesOfState) {
    LinePool pool;
    int calls = 0;
    pool.setHealthListener([&] { ++calls; });
    pool.add({line(1), line(2)});
    pool.recordHandshake(line(1).address(), std::chrono::microseconds(100));  // up from the start: no change
    EXPECT_EQ(calls, 0);
    pool.markDown(line(1).address());
    pool.markDown(line(1).address());  // already down
    EXPECT_EQ(calls, 1);
    pool.markDown(line(2).address());
    EXPECT_EQ(calls, 2);
    pool.recordHandshake(line(1).address(), std::chrono::microseconds(100));
    pool.recordHandshake(line(1).address(), std::chrono::microseconds(100));
    EXPECT_EQ(calls, 3);
    pool.markDown("10.9.9.9:1");  // not in the pool
    EXPECT_EQ(calls, 3);
}

TEST(LineHealth, ALineThatRefusesOneKindLosesOnlyThatKind) {
    using std::chrono::microseconds;
    LinePool pool;
    pool.add({line(1), line(2)});
    pool.recordHandshake(line(1).address(), microseconds(100));  // the faster one
    pool.recordHandshake(line(2).address(), microseconds(900));
    EXPECT_EQ(pool.lineFor(proc(1), Traffic::Udp)->ip, "10.0.0.1");
    // Line 1 refuses UDP: the program moves (both kinds, one exit address), and it is told
    // so a holder of its old line can look again. New programs go to line 2 whatever they
    // send first; a flow of no program takes its TCP to the faster line 1 still.
    const auto moves = pool.moves();
    pool.markRefused(line(1).address(), Traffic::Udp);
    EXPECT_TRUE(pool.refuses(line(1).address(), Traffic::Udp));
    EXPECT_FALSE(pool.refuses(line(1).address(), Traffic::Tcp));
    EXPECT_EQ(pool.assignedLine(proc(1)), line(1).address());
    EXPECT_EQ(pool.lineFor(proc(1), Traffic::Udp)->ip, "10.0.0.2");
    EXPECT_EQ(pool.moves(), moves + 1);
    EXPECT_EQ(pool.assignedLine(proc(1)), line(2).address());
    EXPECT_EQ(pool.lineFor(proc(1), Traffic::Tcp)->ip, "10.0.0.2");
    EXPECT_EQ(pool.moves(), moves + 1);
    EXPECT_EQ(pool.lineFor(proc(2), Traffic::Tcp)->ip, "10.0.0.2");
    EXPECT_EQ(pool.moves(), moves + 1);  // a first choice is no move
    EXPECT_EQ(pool.bestLine(Traffic::Udp)->ip, "10.0.0.2");
    EXPECT_EQ(pool.bestLine(Traffic::Tcp)->ip, "10.0.0.1");
    EXPECT_FALSE(pool.noneCarries(Traffic::Udp));
    // Neither carries UDP: the program keeps its line, which a flow then tries again.
    pool.markRefused(line(2).address(), Traffic::Udp);
    EXPECT_TRUE(pool.noneCarries(Traffic::Udp));
    EXPECT_FALSE(pool.noneCarries(Traffic::Tcp));
    EXPECT_FALSE(pool.allDown());
    EXPECT_EQ(pool.lineFor(proc(1), Traffic::Udp)->ip, "10.0.0.2");
    // A line that carried UDP again clears it; a handshake alone does not.
    pool.recordHandshake(line(1).address(), microseconds(100));
    EXPECT_TRUE(pool.refuses(line(1).address(), Traffic::Udp));
    pool.recordCarried(line(1).address(), Traffic::Udp);
    EXPECT_FALSE(pool.noneCarries(Traffic::Udp));
    EXPECT_EQ(pool.lineFor(proc(3), Traffic::Udp)->ip, "10.0.0.1");
    // Down lines carry nothing, whatever they refused: that is every line failing instead.
    pool.markDown(line(1).address());
    pool.markDown(line(2).address());
    EXPECT_FALSE(pool.noneCarries(Traffic::Udp));
    EXPECT_TRUE(pool.allDown());
}

TEST(LineHealth, RefusalsAreHeardAsChanges) {
    LinePool pool;
    int calls = 0;
    pool.setHealthListener([&] { ++calls; });
    pool.add({line(1)});
    pool.recordCarried(line(1).address(), Traffic::Tcp);  // never refused: no change
    EXPECT_EQ(calls, 0);
    pool.markRefused(line(1).address(), Traffic::Tcp);
    pool.markRefused(line(1).address(), Traffic::Tcp);
    EXPECT_EQ(calls, 1);
    pool.recordCarried(line(1).address(), Traffic::Tcp);
    EXPECT_EQ(calls, 2);
}

TEST(LinePool, FloodStopsAtTheCap) {
    LinePool pool;
    std::vector<PoolLine> many;
    for (size_t i = 0; i < LinePool::kMaxLines + 5; ++i) many.push_back({"ip" + std::to_string(i), "1", "", ""});
    EXPECT_EQ(pool.add(many), LinePool::kMaxLines);
    EXPECT_EQ(pool.size(), LinePool::kMaxLines);
}

}  // namespace
}  // namespace norvela::proxyengine
