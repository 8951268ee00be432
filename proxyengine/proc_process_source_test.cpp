// The /proc reader on a made-up process folder: names are read once per program a process
// runs, and an exec or a reused pid is read afresh.
#include "proxyengine/process_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace norvela::proxyengine {
namespace {

namespace fs = std::filesystem;

class FakeProc : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrune-proc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // A process as /proc shows it: stat (task name, parent, start), the exe link, argv.
    void put(int pid, const std::string& comm, int ppid, int start, const std::string& exe, const std::string& argv0) {
        const fs::path dir = root / std::to_string(pid);
        fs::create_directories(dir);
        std::ofstream(dir / "stat") << pid << " (" << comm << ") S " << ppid
                                    << " 1 1 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 " << start << " 1000 100\n";
        std::ofstream(dir / "cmdline", std::ios::binary) << argv0 << '\0' << "--flag" << '\0';
        std::error_code ec;
        fs::remove(dir / "exe", ec);
        fs::create_symlink(exe, dir / "exe");
    }

    std::map<int, ProcessInfo> byPid(const std::vector<ProcessInfo>& list) {
        std::map<int, ProcessInfo> out;
        for (const auto& p : list) out[p.pid] = p;
        return out;
    }

    fs::path root;
};

TEST_F(FakeProc, NamesAreReadAgainAfterAnExecOrAReusedPid) {
    put(100, "launcher", 1, 500, "/opt/x/launcher", "/opt/x/launcher");
    put(101, "my game", 100, 510, "/opt/x/my game.exe (deleted)", "C:\\games\\my game.exe");
    ProcProcessSource source(root.string());
    auto seen = byPid(source.snapshot());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[101].ppid, 100);
    EXPECT_EQ(seen[101].startTicks, 510u);
    EXPECT_EQ(seen[101].comm, "my game");
    EXPECT_EQ(seen[101].exeName, "my game.exe");
    EXPECT_EQ(seen[101].argv0Name, "my game.exe");

    // The launcher runs another program in place (same pid and start, new task name), and
    // pid 101 ends and comes back as another process.
    put(100, "test.exe", 1, 500, "/opt/y/test.exe", "test.exe");
    put(101, "other", 1, 900, "/usr/bin/other", "other");
    seen = byPid(source.snapshot());
    EXPECT_EQ(seen[100].exeName, "test.exe");
    EXPECT_EQ(seen[100].argv0Name, "test.exe");
    EXPECT_EQ(seen[101].exeName, "other");
    EXPECT_EQ(seen[101].startTicks, 900u);

    // Ended processes are gone; a description covers only the pids asked for that exist.
    fs::remove_all(root / "100");
    put(102, "new", 1, 950, "/usr/bin/new", "new");
    EXPECT_EQ(source.snapshot().size(), 2u);
    const auto described = source.describe({102, 100, 777});
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0].exeName, "new");
    auto pids = source.pids();
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int>{101, 102}));
}

TEST_F(FakeProc, DamagedEntriesAreSkipped) {
    put(100, "good", 1, 500, "/bin/good", "good");
    fs::create_directories(root / "200");
    std::ofstream(root / "200" / "stat") << "200 (cut";  // ended while it was read
    fs::create_directories(root / "self");
    fs::create_directories(root / "0123");
    const auto seen = ProcProcessSource(root.string()).snapshot();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pid, 100);
}

}  // namespace
}  // namespace norvela::proxyengine
