// The engine's files: the pid file and the "stop" start (only a process running this very
// program is ended), and the log.
#include "proxyengine/pid_file.h"
#include "proxyengine/state_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Exercises the pid file, the state folder, the instance lock, the stop request and the log in a
// temporary folder made afresh for each test. The fixture keeps that folder open, because the pid
// file and lock functions take its descriptor together with a file name. Several tests plant
// something unfit, such as damaged text, a link or another program's pid, and expect it to be
// refused. A spawned child is handed to the fixture, which ends it even when a check fails early.
extern char** environ;

namespace norvela::proxyengine {
namespace {

namespace fs = std::filesystem;

class EngineFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over
        // the X's.
        char pattern[] = "/tmp/kestrune-pid-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        dir = open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
    }
    void TearDown() override {
        // The test for a positive pid matters: kill() with -1 would signal every process this user
        // may signal. TearDown also runs after a failed SetUp, hence the check on dir too.
        if (sleeper > 0) {
            kill(sleeper, SIGKILL);
            waitpid(sleeper, nullptr, 0);
        }
        if (dir >= 0) close(dir);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    fs::path folder;
    int dir = -1;
    const std::string name = "kestrune-0-x.pid";
    pid_t sleeper = -1;
    EngineLog log{"", false};
};

TEST_F(EngineFiles, RoundTripAndDamagedContent) {
    EXPECT_FALSE(readPidFile(dir, name));
    ASSERT_TRUE(writePidFile(dir, name, 4242));
    EXPECT_EQ(readPidFile(dir, name), 4242);
    EXPECT_EQ(fs::status(folder / name).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // These fall to different checks: no digits in the first two, a pid of 1 or less in the next
    // two, then one above the upper limit, a stray letter, and a second line after the newline.
    for (const char* text : {"", "abc", "-5", "1", "99999999999999", "42x", "4242\n4343"}) {
        std::ofstream(folder / name, std::ios::trunc) << text;
        EXPECT_FALSE(readPidFile(dir, name)) << text;
    }
    // A link is never followed, whatever it points at.
    fs::remove(folder / name);
    // The target holds a valid pid, so the refusal below can only come from the link.
    std::ofstream(folder / "elsewhere") << "4242\n";
    fs::create_symlink(folder / "elsewhere", folder / name);
    EXPECT_FALSE(readPidFile(dir, name));
    // "elsewhere" is a plain file, so nothing can be created beneath it and the write has to
    // report failure.
    EXPECT_FALSE(writePidFile(dir, "elsewhere/x", 1));
}

TEST_F(EngineFiles, RemovedOnlyByItsOwner) {
    ASSERT_TRUE(writePidFile(dir, name, 4242));
    removePidFileIfOwn(dir, name, 4343);
    EXPECT_TRUE(fs::exists(folder / name));
    removePidFileIfOwn(dir, name, 4242);
    EXPECT_FALSE(fs::exists(folder / name));
}

TEST_F(EngineFiles, AFileOfAnotherUserIsNotRead) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    ASSERT_TRUE(writePidFile(dir, name, 4242));
    // The content stays valid and only the owner changes, so the refusal rests on ownership.
    ASSERT_EQ(chown((folder / name).c_str(), 65534, 65534), 0);
    EXPECT_FALSE(readPidFile(dir, name));
}

TEST_F(EngineFiles, StateFolderMustBeTheUsersAndClosed) {
    std::string why;
    EXPECT_TRUE(StateFolder::openAt(folder.string(), &why)) << why;  // mkdtemp makes it 0700
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_FALSE(StateFolder::openAt(folder.string(), &why));
    // Closed again first, so that the link is the only thing left to object to. The link lies
    // beside the folder, where TearDown would not remove it.
    fs::permissions(folder, fs::perms::owner_all);
    fs::create_directory_symlink(folder, folder.string() + "-link");
    EXPECT_FALSE(StateFolder::openAt(folder.string() + "-link", &why));
    fs::remove(folder.string() + "-link");
}

TEST_F(EngineFiles, OnlyOneEngineHoldsTheLock) {
    const int first = takeInstanceLock(dir, "kestrune-0-x.lock", 0);
    ASSERT_GE(first, 0);
    // The lock conflicts even within one process, because flock ties it to each separate opening
    // of the file.
    EXPECT_LT(takeInstanceLock(dir, "kestrune-0-x.lock", 100), 0);
    close(first);
    const int second = takeInstanceLock(dir, "kestrune-0-x.lock", 0);
    EXPECT_GE(second, 0);
    close(second);
}

TEST_F(EngineFiles, StopNeverSignalsAnotherProgram) {
    char sleepPath[] = "/bin/sleep";
    char arg[] = "30";
    char* argv[] = {sleepPath, arg, nullptr};
    ASSERT_EQ(posix_spawn(&sleeper, sleepPath, nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(runsSameExecutable(getpid()));
    EXPECT_FALSE(runsSameExecutable(sleeper));
    ASSERT_TRUE(writePidFile(dir, name, sleeper));
    // True means that no engine is left, not that something was ended.
    EXPECT_TRUE(stopRunningEngine(dir, name, log, 200));
    // With WNOHANG, 0 says the child is still running; an ended child would give its pid.
    EXPECT_EQ(waitpid(sleeper, nullptr, WNOHANG), 0) << "the stranger was ended";
    EXPECT_FALSE(fs::exists(folder / name));  // a stale record is cleared
}

TEST_F(EngineFiles, StopWithoutARecordIsFine) { EXPECT_TRUE(stopRunningEngine(dir, name, log, 200)); }

TEST_F(EngineFiles, LogKeepsOneLinePerEvent) {
    const std::string logPath = (folder / "kestrune-0-x.log").string();
    {
        EngineLog file(logPath, false);
        // The inner newline must come out as "?", so that a process name cannot begin a line of
        // its own; the trailing one in the next call is dropped.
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
