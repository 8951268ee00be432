/*
 * Writes through the real log functions into a temporary folder and mostly reads the files back,
 * so heads, cuts and escapes are compared as they land on disk. The app folder, the debug log
 * folder, the size limit and the error lines belong to the whole process. The fixture therefore
 * resets both folders after each test, and the test that lowers the limit restores it, while added
 * error lines stay for later tests.
 */
#include "app/app_folder.h"
#include "app/client_state.h"
#include "app/debug_log.h"
#include "app/error_log.h"

#include "common/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using norvela::test::readFile;

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs going on at the same time out of each other's folder;
        // remove_all clears what an aborted run with the same id left.
        m_dir = fs::temp_directory_path() / ("nv_diag_" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        norvela::setAppFolderForTests(m_dir.string());
    }
    void TearDown() override {
        norvela::setAppFolderForTests({});
        // With the folder empty again nothing is written, which the "no folder yet" check relies
        // on when another test ran before it.
        norvela::setDebugLogFolder({});
        fs::remove_all(m_dir);
    }
    fs::path m_dir;
};

const std::regex kHead(R"(\[\d{4,}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\n)");

// The error lines of ClientState only grow during a run, so both cases share one process
// order: an empty run first, then three lines.
TEST_F(Diagnostics, ErrorLogAppendsOneBlockPerRunHeadLineEvenWhenEmpty) {
    // Holds only while nothing earlier in this process has added an error line, so a test that
    // adds one must run after this.
    ASSERT_TRUE(norvela::ClientState::instance().errorLinesCopy().empty());
    ASSERT_TRUE(norvela::writeErrorLog());
    const std::string first = readFile(m_dir / "errorlog.txt");
    EXPECT_TRUE(std::regex_match(first, kHead)) << first;

    auto& s = norvela::ClientState::instance();
    s.appendErrorLine("connect failed: timeout");
    s.appendErrorLine("sign-in: \xd5\xcb\xba\xc5");  // code page 936 bytes go out as they are
    s.appendErrorLine("vpn 691");
    ASSERT_TRUE(norvela::writeErrorLog());
    const std::string both = readFile(m_dir / "errorlog.txt");
    ASSERT_EQ(both.compare(0, first.size(), first), 0) << "the log is appended, never rewritten";
    const std::string block = both.substr(first.size());
    const auto headEnd = block.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(block.substr(0, headEnd), kHead));
    // The index touches its text, and the second break of each pair is the empty line between
    // entries; none follows the last.
    EXPECT_EQ(block.substr(headEnd), "0connect failed: timeout\n\n1sign-in: \xd5\xcb\xba\xc5\n\n2vpn 691\n");
}

TEST_F(Diagnostics, ErrorLogInAFolderThatDoesNotExistIsSkipped) {
    norvela::setAppFolderForTests((m_dir / "missing").string());
    EXPECT_FALSE(norvela::writeErrorLog());
}

TEST_F(Diagnostics, DebugLogLineHasTheTimeStampAndIsCutTo1023Characters) {
    norvela::writeDebugLog("dropped: no folder yet");
    EXPECT_FALSE(fs::exists(m_dir / "yx.li"));

    norvela::setDebugLogFolder(m_dir.string());
    norvela::writeDebugLog("game line bad reply");
    norvela::writeDebugLog(std::string(2000, 'm'));
    const std::string text = readFile(m_dir / "yx.li");
    const auto br = text.find('\n');
    ASSERT_NE(br, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(0, br + 1),
                                 std::regex(R"(\d{4,}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}: game line bad reply\n)")));
    const std::string longLine = text.substr(br + 1);
    EXPECT_EQ(longLine.size(), 1023u);
    // The 21 characters of the stamp leave room for 1002 of the 2000 letters, so the line break is
    // cut off too.
    EXPECT_NE(longLine.back(), '\n');
    EXPECT_EQ(longLine.find_first_of('m'), 21u);  // "YYYY-MM-DD HH:MM:SS: " then the text
}

TEST_F(Diagnostics, DebugLogLinesFromSeveralThreadsNeverInterleave) {
    norvela::setDebugLogFolder(m_dir.string());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) norvela::writeDebugLog(std::string(200, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();
    std::istringstream lines(readFile(m_dir / "yx.li"));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const std::string body = line.substr(21);
        ASSERT_EQ(body.size(), 200u);
        // Each thread writes one letter of its own, so a second letter in a body means two writes
        // were mixed.
        EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << line;
    }
    // 4 threads times 50 lines of 222 bytes make 44,400 bytes, far below kDebugLogLimit, so no
    // line moves to the older file.
    EXPECT_EQ(count, 200);
}

TEST_F(Diagnostics, ControlCharactersFromOutsideCannotAddLinesToEitherLog) {
    norvela::setDebugLogFolder(m_dir.string());
    norvela::writeDebugLog("engine said: a\nFAKE 2020-01-01 00:00:00: b\r\x1b[2J\x7f");
    const std::string text = readFile(m_dir / "yx.li");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("a\\x0AFAKE 2020-01-01 00:00:00: b\\x0D\\x1B[2J\\x7F\n"), std::string::npos) << text;

    // 22 skips the head line: 21 characters with its brackets, plus the line break.
    EXPECT_EQ(norvela::formatErrorLogBlock({"reply\r\n[2020-01-01 00:00:00]"}).substr(22),
              "0reply\\x0D\\x0A[2020-01-01 00:00:00]\n");
}

TEST_F(Diagnostics, DebugLogKeepsOneOlderFileBelowItsLimit) {
    norvela::setDebugLogFolder(m_dir.string());
    norvela::setDebugLogLimitForTests(4096);
    // A line takes 21 + 100 + 1 = 122 bytes, so 200 lines make 24,400 bytes and pass the limit
    // several times; two files at the end show that the older one is replaced.
    for (int i = 0; i < 200; ++i) norvela::writeDebugLog(std::string(100, static_cast<char>('a' + i % 26)));
    norvela::setDebugLogLimitForTests(0);
    ASSERT_TRUE(fs::exists(m_dir / "yx.li.1"));
    EXPECT_LT(fs::file_size(m_dir / "yx.li"), 4096u);
    EXPECT_LE(fs::file_size(m_dir / "yx.li.1"), 4096u + 122u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_dir)) ++files;
    EXPECT_EQ(files, 2u);
    // The newest line is the last one of the current file.
    const std::string current = readFile(m_dir / "yx.li");
    EXPECT_EQ(current.substr(current.size() - 101), std::string(100, static_cast<char>('a' + 199 % 26)) + "\n");
}

}  // namespace
