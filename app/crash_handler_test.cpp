/*
 * Runs the crash child in a process of its own, lets it die in a chosen way, then checks how it
 * ended and what it left behind. The fixture gives each test an empty folder and passes it to the
 * child, so a file found there comes from that run. The parameterized cases cover single signals;
 * the other tests cover a used-up stack, an attached debugger and an overlong folder path.
 */
#include "platform/process_runner.h"

#include "common/test_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class CrashDump : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        m_dir = fs::temp_directory_path() / ("nv_crash_" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::vector<fs::path> dumps() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(m_dir)) out.push_back(e.path());
        return out;
    }
    // The order matches the child's argv: program, dump folder, way to die.
    std::vector<std::string> childArgs(const char* how) const { return {NORVELA_CRASH_CHILD, m_dir.string(), how}; }

    fs::path m_dir;
};

using norvela::test::readFile;

struct CrashCase {
    const char* how;
    int signal;
    const char* name;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.how; }

class CrashKinds : public CrashDump, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashKinds, ChildDiesOfItsSignalAndLeavesADumpBesideTheProgram) {
    const auto& c = GetParam();
    // runHiddenAndWait reports a death by signal as 128 plus its number, so segv (11) must give
    // 139.
    EXPECT_EQ(norvela::platform::runHiddenAndWait(childArgs(c.how)), 128 + c.signal);

    const auto files = dumps();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(DumpDemo_v1\.0-\d{8}-\d{6}\.dmp)"))) << name;

    const std::string dump = readFile(files[0]);
    EXPECT_NE(dump.find("signal: " + std::to_string(c.signal) + " (" + c.name + ")"), std::string::npos) << dump;
    EXPECT_NE(dump.find("fault address: 0x"), std::string::npos);
    // The file's time stamp and the one inside agree.
    const std::string stamp = name.substr(14, 15);
    // "DumpDemo_v1.0-" takes the first 14 characters of the name, so the stamp starts at index 14.
    // Within it 0 to 7 are the date, 8 is the dash that is skipped, and 9 to 14 are the time.
    const std::string inside = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + " " +
                               stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2);
    EXPECT_NE(dump.find("local time: " + inside), std::string::npos) << dump.substr(0, 400);
    const auto trace = dump.find("backtrace of the crashing thread:");
    const auto map = dump.find("memory map:");
    ASSERT_NE(trace, std::string::npos);
    ASSERT_NE(map, std::string::npos);
    // The crashing thread's stack is walked through to main (exported, so named; the
    // crashing function itself may be split into an unnamed cold part when optimised).
    EXPECT_NE(dump.find("crash_child(main+", trace), std::string::npos) << dump.substr(trace, map - trace);
    EXPECT_LT(dump.find("crash_child(main+", trace), map);
    EXPECT_NE(dump.find("[stack]", map), std::string::npos);
    EXPECT_NE(dump.find("crash_child", map), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashKinds,
                         ::testing::Values(CrashCase{"segv", SIGSEGV, "SIGSEGV"}, CrashCase{"abort", SIGABRT, "SIGABRT"},
                                           CrashCase{"fpe", SIGFPE, "SIGFPE"}, CrashCase{"bus", SIGBUS, "SIGBUS"},
                                           CrashCase{"ill", SIGILL, "SIGILL"}),
                         [](const auto& info) { return std::string(info.param.how); });

// With the normal stack used up, a handler running on it would fault again at once, so finding a
// dump shows that it had a stack of its own.
TEST_F(CrashDump, StackOverflowIsCaughtOnTheAlternateStack) {
    EXPECT_EQ(norvela::platform::runHiddenAndWait(childArgs("overflow")), 128 + SIGSEGV);
    const auto files = dumps();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(readFile(files[0]).find("signal: 11 (SIGSEGV)"), std::string::npos);
}

TEST_F(CrashDump, WithADebuggerAttachedNothingIsWritten) {
    const auto args = childArgs("segv");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execl(args[0].c_str(), args[0].c_str(), args[1].c_str(), args[2].c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Act as the debugger: pass every signal on, as a debugger continuing would.
    int status = 0;
    for (;;) {
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (!WIFSTOPPED(status)) break;
        // The exec of a traced child stops it with SIGTRAP; passing that on would kill it before
        // its own fault, so 0 is sent instead. SIGSEGV goes through unchanged.
        const int sig = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
    }
    // A failed exec ends in _exit(127), a normal exit, and so fails here.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_TRUE(dumps().empty());
}

TEST_F(CrashDump, AFolderPathTooLongForADumpIsRefusedAtInstallation) {
    // 5000 characters exceed Linux's path limit of 4096 bytes. Exit code 3 shows that the child
    // stopped at installation, before its fault.
    EXPECT_EQ(norvela::platform::runHiddenAndWait({NORVELA_CRASH_CHILD, std::string(5000, 'd'), "segv"}), 3);
}

}  // namespace
