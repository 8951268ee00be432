// The engine's files: the pid file and the "stop" start (only a process running this very
// program is ended), and the log.
#include "proxyengine/pid_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace norvela::proxyengine {
namespace {

namespace fs = std::filesystem;

class EngineFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrune-pid-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        path = (folder / "kestrune.pid").string();
    }
    void TearDown() override {
        if (sleeper > 0) {
            kill(sleeper, SIGKILL);
            waitpid(sleeper, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    fs::path folder;
    std::string path;
    pid_t sleeper = -1;
    EngineLog log{"", false};
};

TEST_F(EngineFiles, RoundTripAndDamagedContent) {
    EXPECT_FALSE(readPidFile(path));
    ASSERT_TRUE(writePidFile(path, 4242));
    EXPECT_EQ(readPidFile(path), 4242);
    for (const char* text : {"", "abc", "-5", "1", "99999999999999"}) {
        std::ofstream(path, std::ios::trunc) << text;
        EXPECT_FALSE(readPidFile(path)) << text;
    }
}

TEST_F(EngineFiles, RemovedOnlyByItsOwner) {
    ASSERT_TRUE(writePidFile(path, 4242));
    removePidFileIfOwn(path, 4343);
    EXPECT_TRUE(fs::exists(path));
    removePidFileIfOwn(path, 4242);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(EngineFiles, StopNeverSignalsAnotherProgram) {
    char sleepPath[] = "/bin/sleep";
    char arg[] = "30";
    char* argv[] = {sleepPath, arg, nullptr};
    ASSERT_EQ(posix_spawn(&sleeper, sleepPath, nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(runsSameExecutable(getpid()));
    EXPECT_FALSE(runsSameExecutable(sleeper));
    ASSERT_TRUE(writePidFile(path, sleeper));
    EXPECT_TRUE(stopRunningEngine(path, log, 200));
    EXPECT_EQ(waitpid(sleeper, nullptr, WNOHANG), 0) << "the stranger was ended";
    EXPECT_FALSE(fs::exists(path));  // a stale record is cleared
}

TEST_F(EngineFiles, StopWithoutARecordIsFine) { EXPECT_TRUE(stopRunningEngine(path, log, 200)); }

TEST_F(EngineFiles, LogKeepsOneLinePerEvent) {
    const std::string logPath = (folder / "kestrune.log").string();
    {
        EngineLog file(logPath, false);
        file.write("route evil.exe\n2026-01-01 forged line");
        file.write("second\n");
    }
    std::ifstream in(logPath);
    std::string first, second, third;
    ASSERT_TRUE(std::getline(in, first));
    ASSERT_TRUE(std::getline(in, second));
    EXPECT_FALSE(std::getline(in, third));
    EXPECT_NE(first.find("route evil.exe?2026-01-01 forged line"), std::string::npos) << first;
    EXPECT_TRUE(second.ends_with("second")) << second;
}

}  // namespace
}  // namespace norvela::proxyengine
