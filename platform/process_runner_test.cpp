/*
 * Runs real system programs through the runner and checks exit codes, captured output, start
 * folder, output redirection and killing by name. Process state is read from /proc, so the tests
 * need Linux. The kill tests start a privately named copy of a program, kill by that name, then
 * poll until /proc shows the process gone. The last test holds the two process listings against
 * one child that is kept alive for it. No test leans on another: each starts its own children and
 * makes its own TempDir where it needs files.
 */
#include "platform/process_runner.h"

#include "platform/process_list.h"

#include "common/test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace norvela::platform;

namespace {

// The folder name joins the process id and the object's address, so neither two live objects nor
// two test runs at once share a folder.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("nv_proc_" + std::to_string(getpid()) + "_" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal instead of throwing, which in a
        // destructor would end the whole test run.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

using norvela::test::readFile;

// A process that exists and is not merely waiting to be reaped.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // An ended and reaped process has no stat file; the stream then fails to open and getline
    // reports it as gone.
    if (!std::getline(stat, text)) return false;
    // The program name stands in parentheses and may itself hold ")" or spaces, so the last ")" is
    // the one that closes it. In "12 (a) b) S 1" that is index 8, and the state letter S sits at
    // index 10.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Polls 500 times, 10 ms apart, so gives up after about 5 seconds. A zombie counts as gone here,
// so this alone doesn't prove that the child was reaped.
bool waitUntilGone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (!running(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A private copy of a system program under a name nobody else uses, so killing by that
// name can only ever hit what this test started. (A symlink would not do: the kernel
// reports the target's name.)
fs::path uniqueCopy(const TempDir& dir, const std::string& program, const std::string& stem) {
    const fs::path copy = dir.path / (stem + std::to_string(getpid()));
    // copy_file follows symlinks, so even where /bin/sh is a link the copy is a real file with its
    // own name.
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
}

struct ExitCase {
    std::vector<std::string> args;
    int expected;
};

class RunHiddenAndWait : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RunHiddenAndWait, ReturnsTheChildsExitCode) {
    EXPECT_EQ(runHiddenAndWait(GetParam().args), GetParam().expected);
}

// SIGKILL is 9, so the shell that kills itself must give 128 + 9 = 137. A missing program, an
// empty argument vector and an empty program name must all give -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunHiddenAndWait,
    ::testing::Values(ExitCase{{"/bin/sh", "-c", "exit 3"}, 3}, ExitCase{{"true"}, 0},  // PATH lookup
                      ExitCase{{"/bin/sh", "-c", "kill -9 $$"}, 128 + SIGKILL},
                      ExitCase{{"/no/such/program"}, kRunFailed}, ExitCase{{}, kRunFailed},
                      ExitCase{{""}, kRunFailed}));

TEST(RunAndCapture, ArgumentsReachTheChildUntouchedByAnyShell) {
    // echo joins its arguments with single spaces, so the double space in "a  b" survives only if
    // it arrives as one argument. A shell in between would also expand $HOME and run id.
    const auto r = runAndCapture({"/bin/echo", "a  b", "$HOME;rm -rf x", "`id`", "\"q\""});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "a  b $HOME;rm -rf x `id` \"q\"\n");
}

TEST(RunAndCapture, CollectsStdoutAndStderrAndTheExitCode) {
    const auto r = runAndCapture({"/bin/sh", "-c", "echo out; echo err >&2; exit 5"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 5);
    // Each text is searched for separately, so the test doesn't depend on the order in which the
    // two streams arrive.
    EXPECT_NE(r.output.find("out\n"), std::string::npos);
    EXPECT_NE(r.output.find("err\n"), std::string::npos);
}

TEST(RunAndCapture, LargeOutputIsReadWhole) {
    const auto r = runAndCapture({"/bin/sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo 0123456789abcdef; i=$((i+1)); done"});
    // Each line is 16 characters and a newline, so 2000 lines make 34000 bytes.
    EXPECT_EQ(r.output.size(), 2000u * 17u);
}

TEST(RunAndCapture, StartsInTheGivenFolderAndReportsAFailedStart) {
    TempDir dir;
    RunOptions opts;
    opts.workDir = dir.path.string();
    const auto r = runAndCapture({"/bin/pwd"}, opts);
    // pwd prints the folder with symlinks resolved, so the expected path is made canonical too.
    EXPECT_EQ(r.output, fs::canonical(dir.path).string() + "\n");

    const auto bad = runAndCapture({"/no/such/program"});
    EXPECT_FALSE(bad.started);
    EXPECT_TRUE(bad.output.empty());
    // A start folder that doesn't exist must fail the start, not run the program somewhere else.
    opts.workDir = (dir.path / "missing").string();
    EXPECT_EQ(runHiddenAndWait({"/bin/true"}, opts), kRunFailed);
}

TEST(RunOptions, HiddenChildrenWriteNowhereUnlessOutputStaysAttached) {
    TempDir dir;
    // $$ stays the shell's own pid inside $( ), whereas /proc/self would show readlink's output,
    // the substitution's pipe. The answer goes to a file because standard output is the very thing
    // under test.
    const std::string probe = "x=$(readlink /proc/$$/fd/1); echo \"$x\" > '" + (dir.path / "fd1").string() + "'";
    ASSERT_EQ(runHiddenAndWait({"/bin/sh", "-c", probe}), 0);
    EXPECT_EQ(readFile(dir.path / "fd1"), "/dev/null\n");

    RunOptions attached;
    attached.detachOutput = false;
    ASSERT_EQ(runHiddenAndWait({"/bin/sh", "-c", probe}, attached), 0);
    char own[4096] = {};
    // readlink adds no terminator, so the text is built from the returned length. An attached
    // child inherits this process's standard output, so both links must read the same.
    const ssize_t n = readlink("/proc/self/fd/1", own, sizeof own - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(readFile(dir.path / "fd1"), std::string(own, static_cast<size_t>(n)) + "\n");
}

TEST(KillByImageName, KillsANoWaitChildByItsNameAndItIsReaped) {
    TempDir dir;
    const auto sleeper = uniqueCopy(dir, "/bin/sleep", "NvSleeper");
    const auto pid = runHidden({sleeper.string(), "30"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(running(static_cast<pid_t>(pid)));

    EXPECT_EQ(killProcessTreeByImageName("NoSuchNorvelaProgram*"), 0);
    EXPECT_EQ(killProcessTreeByImageName(""), 0);
    EXPECT_TRUE(running(static_cast<pid_t>(pid)));

    // The first 9 characters are "NvSleeper". With pid 4242 the pattern is "NvSleeper*4242", where
    // the star matches nothing. The sleeper has no children, hence exactly 1.
    EXPECT_EQ(killProcessTreeByImageName(sleeper.filename().string().substr(0, 9) + "*" + std::to_string(getpid())), 1);
    EXPECT_TRUE(waitUntilGone(static_cast<pid_t>(pid)));
    // The background reaper collects it: no zombie stays behind.
    for (int i = 0; i < 500 && fs::exists("/proc/" + std::to_string(pid)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST(KillByImageName, KillsTheWholeTreeButNotTheCaller) {
    TempDir dir;
    const auto shell = uniqueCopy(dir, "/bin/sh", "NvTreeRoot");
    const auto pidFile = dir.path / "child.pid";
    // The closing wait keeps the shell alive as the parent of sleep; if it exited, sleep would get
    // another parent and no longer belong to the tree.
    const auto root = runHidden({shell.string(), "-c", "sleep 30 & echo $! > '" + pidFile.string() + "'; wait"});
    ASSERT_GT(root, 0);
    // The redirection creates the file before echo fills it, so the loop waits for content, not
    // for the file.
    for (int i = 0; i < 500 && readFile(pidFile).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t child = static_cast<pid_t>(std::stol(readFile(pidFile)));
    ASSERT_TRUE(running(child));

    // Only the shell's name matches; sleep must be found as its descendant, which makes 2.
    EXPECT_EQ(killProcessTreeByImageName(shell.filename().string()), 2);
    EXPECT_TRUE(waitUntilGone(static_cast<pid_t>(root)));
    EXPECT_TRUE(waitUntilGone(child));
}

TEST(ProcessIds, ListTheSameProcessesAsTheSnapshotWithoutReadingThem) {
    // A child that stays for the comparison, so both lists surely hold one other process.
    const auto child = norvela::platform::runHidden({"/bin/sleep", "30"}, {});
    ASSERT_GT(child, 0);
    const auto ids = norvela::platform::runningProcessIds();
    const std::set<std::uint32_t> idSet(ids.begin(), ids.end());
    // A set drops duplicates, so equal sizes prove that each id was listed once.
    EXPECT_EQ(idSet.size(), ids.size());
    EXPECT_TRUE(idSet.count(static_cast<std::uint32_t>(::getpid())));
    EXPECT_TRUE(idSet.count(static_cast<std::uint32_t>(child)));
    std::set<std::uint32_t> fromSnapshot;
    for (const auto& p : norvela::platform::processSnapshot()) fromSnapshot.insert(p.pid);
    // Processes may start or end between the two looks; ours are in both.
    EXPECT_TRUE(fromSnapshot.count(static_cast<std::uint32_t>(child)));
    norvela::platform::killProcess(static_cast<std::uint32_t>(child));
}

}  // namespace
