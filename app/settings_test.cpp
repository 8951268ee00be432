/*
 * Checks reading and writing of the settings file in a real private folder, with the values
 * passing through the process-wide ClientState in both directions. A test either saves the state
 * and inspects the text on disk, or writes text by hand, reads it and inspects the state. The
 * state, the STUN server, the app folder and the write fault hook all outlive a single test, so
 * the fixture resets them around each one. Tests that save and read back clear the members in
 * between wherever the values must be shown to come from the file.
 */
#include "app/settings.h"

#include "app/app_folder.h"
#include "app/client_state.h"
#include "common/scramble.h"
#include "platform/file_replace.h"

#include "common/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using norvela::ClientState;

namespace {

using norvela::test::readFile;

// Binary mode keeps "\r\n" and "\n" exactly as the test spelled them. The stream closes on return,
// so the whole text is in the file before the reader opens it.
void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's folder;
        // the removal after it clears what an ended process with the same id may have left.
        m_dir = fs::temp_directory_path() / ("nv_settings_" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        norvela::setAppFolderForTests(m_dir.string());
        resetOptions();
    }
    void TearDown() override {
        // Cleared here as well as in the test that sets it, so a test that ends early cannot make
        // later saves fail.
        norvela::platform::setWriteFaultHookForTests({});
        norvela::setAppFolderForTests({});
        fs::remove_all(m_dir);
    }
    // Puts the singleton back to the values the tests count on as untouched, such as line type 1
    // and savePass "1". Tests also call it between saving and reading.
    static void resetOptions() {
        auto& s = ClientState::instance();
        s.connectMode.clear();
        s.savePass = "1";
        s.userName.clear();
        s.password.clear();
        s.firstTime = 0;
        s.lineType = 1;
        s.runMode = 1;
        s.useVirtualMac = s.hideToTask = s.reuseIp = false;
        norvela::setStunServerSetting({});
        s.signedIn = 0;
    }
    fs::path file() const { return m_dir / "tovasker.ini"; }
    fs::path m_dir;
};

TEST_F(SettingsFile, LivesBesideTheProgram) { EXPECT_EQ(norvela::settingsFilePath(), file().string()); }

TEST_F(SettingsFile, NoFileKeepsTheDefaultsAndSignsOut) {
    // Starts at 1 so that the 0 below proves the flag is cleared even when there is no file to
    // open.
    ClientState::instance().signedIn = 1;
    norvela::readSettings();
    const auto& s = ClientState::instance();
    EXPECT_EQ(s.signedIn, 0);
    EXPECT_EQ(s.connectMode, "");
    EXPECT_EQ(s.savePass, "1");
    EXPECT_EQ(s.firstTime, 0);
    EXPECT_EQ(s.lineType, 1);
    EXPECT_EQ(s.runMode, 1);
    EXPECT_FALSE(s.useVirtualMac || s.hideToTask || s.reuseIp);
    EXPECT_EQ(s.userName, "");
    EXPECT_EQ(s.password, "");
}

TEST_F(SettingsFile, UntouchedClientWritesEightLinesInOrder) {
    ClientState::instance().firstTime = 1;
    ASSERT_TRUE(norvela::saveSettings());
    // Ten options less the empty user name and password give eight lines. An empty connect_mode is
    // still written, as its key and a trailing blank.
    EXPECT_EQ(readFile(file()),
              "connect_mode \nsavepass 1\nfirsttime 1\nlinetype 1\nrunmode 1\nusevirtualmac 0\nhidetotask 0\nreuseip 0\n");
}

TEST_F(SettingsFile, StunServerIsWrittenOnlyWhenSetAndReadBack) {
    auto& s = ClientState::instance();
    ASSERT_TRUE(norvela::saveSettings());
    EXPECT_EQ(readFile(file()).find("stunserver"), std::string::npos);
    norvela::setStunServerSetting("127.0.0.1:3478\nusername evil");  // one line, whatever it holds
    ASSERT_TRUE(norvela::saveSettings());
    const std::string text = readFile(file());
    // The line break is dropped and not replaced, so the two parts join into one value and no
    // username line of its own appears.
    EXPECT_NE(text.find("\nstunserver 127.0.0.1:3478username evil\n"), std::string::npos) << text;
    norvela::setStunServerSetting("127.0.0.1:3478");
    ASSERT_TRUE(norvela::saveSettings());
    resetOptions();
    norvela::readSettings();
    EXPECT_EQ(norvela::stunServerSetting(), "127.0.0.1:3478");
    EXPECT_EQ(s.userName, "");
}

TEST_F(SettingsFile, EveryOptionRoundTripsAndTheKeysKeepTheirOrder) {
    auto& s = ClientState::instance();
    // Each value differs from the one resetOptions sets, so a key lost in writing or in reading
    // shows up below.
    s.connectMode = "2";
    s.savePass = "0";
    s.userName = "player01";
    s.password = "s3cret pass";  // blanks are safe: it is scrambled to Base64 characters
    s.firstTime = 1;
    s.lineType = 3;
    s.runMode = 2;
    s.useVirtualMac = s.hideToTask = s.reuseIp = true;
    ASSERT_TRUE(norvela::saveSettings());

    const std::string text = readFile(file());
    std::vector<std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) keys.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(keys, (std::vector<std::string>{"connect_mode", "savepass", "username", "passwd", "firsttime", "linetype",
                                              "runmode", "usevirtualmac", "hidetotask", "reuseip"}));
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << "the password must never be stored in the clear";

    // Without this the members would still hold the saved values and the checks would pass with
    // nothing read.
    resetOptions();
    norvela::readSettings();
    EXPECT_EQ(s.connectMode, "2");
    EXPECT_EQ(s.savePass, "0");
    EXPECT_EQ(s.userName, "player01");
    EXPECT_EQ(s.password, "s3cret pass");
    EXPECT_EQ(s.firstTime, 1);
    EXPECT_EQ(s.lineType, 3);
    EXPECT_EQ(s.runMode, 2);
    EXPECT_TRUE(s.useVirtualMac && s.hideToTask && s.reuseIp);
}

TEST_F(SettingsFile, SecondSaveGivesDifferentPasswdThatReadsBackTheSame) {
    auto& s = ClientState::instance();
    s.password = "hunter2";
    ASSERT_TRUE(norvela::saveSettings());
    const std::string first = readFile(file());
    ASSERT_TRUE(norvela::saveSettings());
    const std::string second = readFile(file());
    // Scrambling the same password twice gives different text, so saved files cannot be compared
    // byte for byte once a password is set.
    EXPECT_NE(first, second);
    for (const auto& text : {first, second}) {
        writeFile(file(), text);
        // A passwd line that was not applied would leave the old member in place, so it is emptied
        // before each reading.
        s.password.clear();
        norvela::readSettings();
        EXPECT_EQ(s.password, "hunter2");
    }
}

// The writer keeps inner blanks, but the reader takes only the second token of a line: "username
// zhang san" gives the key "username" and the value "zhang", and "san" is ignored.
TEST_F(SettingsFile, UserNameWithABlankIsStoredWholeAndReadBackToTheBlank) {
    ClientState::instance().userName = "zhang san";
    ASSERT_TRUE(norvela::saveSettings());
    EXPECT_NE(readFile(file()).find("username zhang san\n"), std::string::npos);
    norvela::readSettings();
    EXPECT_EQ(ClientState::instance().userName, "zhang");
}

// One file content and the members expected after reading it. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct ReadCase {
    const char* name;
    std::string content;
    std::string userName;
    std::string password;
    int lineType;
    bool reuseIp;
};

// GoogleTest finds this by argument type and prints the short name in place of the whole struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SettingsLines : public SettingsFile, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SettingsLines, ReadAsExpected) {
    auto& s = ClientState::instance();
    // A case that expects "before" thus shows that no line set the user name.
    s.userName = "before";
    writeFile(file(), GetParam().content);
    norvela::readSettings();
    EXPECT_EQ(s.userName, GetParam().userName);
    EXPECT_EQ(s.password, GetParam().password);
    EXPECT_EQ(s.lineType, GetParam().lineType);
    EXPECT_EQ(s.reuseIp, GetParam().reuseIp);
}

const std::string kLong(1100, 'x');
// Made at start-up, as the scrambled form differs from one call to the next.
const std::string kScrambledPw = norvela::scrambleText("pw");

// The two length cases sit on either side of the 1023-character limit. "username " takes 9
// characters, so 1014 more fill the line exactly and reading goes on to reuseip. With 1100 the
// line has 1109: reading stops there, linetype 2 from the line before stays applied and reuseip is
// not reached. A bad value such as "reuseip 7" costs only its own line, since flags accept just 0
// and 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLines,
    ::testing::Values(
        ReadCase{"empty", "", "before", "", 1, false},
        ReadCase{"LastLineWins", "linetype 2\nusername a\nlinetype 3\nusername b\n", "b", "", 3, false},
        ReadCase{"KeysInAnotherCaseAreIgnored", "LineType 3\nUSERNAME a\nReuseIp 1\n", "before", "", 1, false},
        ReadCase{"TextKeyWithoutValueLeavesTheMember", "username\nusername   \nlinetype 2\n", "before", "", 2, false},
        ReadCase{"UnknownKeysAndBlankLinesAreSkipped", "color red\n\n   \nreuseip 1\n", "before", "", 1, true},
        ReadCase{"BadValuesAffectOnlyTheirLine", "linetype abc\nreuseip 7\nusername ok\n", "ok", "", 1, false},
        ReadCase{"TabsAndWindowsLineBreaks", "username\tli\r\nlinetype 2\r\nreuseip 1\r\n", "li", "", 2, true},
        ReadCase{"LastLineWithoutBreak", "username tail", "tail", "", 1, false},
        ReadCase{"ShortPasswdReadsEmpty", "passwd QUJD\n", "before", "", 1, false},
        ReadCase{"GarbagePasswdReadsEmpty", "passwd !!!!\n", "before", "", 1, false},
        ReadCase{"ScrambledPasswd", "passwd " + kScrambledPw + "\n", "before", "pw", 1, false},
        ReadCase{"LineOf1023CharactersIsRead", "linetype 2\nusername " + std::string(1023 - 9, 'y') + "\nreuseip 1\n",
                 std::string(1023 - 9, 'y'), "", 2, true},
        ReadCase{"LongerLineEndsTheReading", "linetype 2\nusername " + kLong + "\nreuseip 1\n", "before", "", 2,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// Unscrambling depends on a passwd line having been read, not on the password being non-empty;
// otherwise clear text would be treated as scrambled.
TEST_F(SettingsFile, AClearPasswordInMemoryIsNotUnscrambledByAFileWithoutOne) {
    auto& s = ClientState::instance();
    s.password = "typed-in";
    writeFile(file(), "username someone\n");
    norvela::readSettings();
    EXPECT_EQ(s.password, "typed-in");
}

TEST_F(SettingsFile, ReadingWritesTheTwoDebugOutputs) {
    // The line type is 2 so that its own output cannot supply the "1" looked for; the outputs come
    // in the order of the file's lines.
    writeFile(file(), "firsttime 1\nlinetype 2\n");
    ::testing::internal::CaptureStderr();
    norvela::readSettings();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("1\n"), std::string::npos);
    EXPECT_NE(err.find("line type   ------------->   2"), std::string::npos);
    EXPECT_LT(err.find("1\n"), err.find("line type"));
}

TEST_F(SettingsFile, AWriteThatFailsHalfWayKeepsTheOldFile) {
    auto& s = ClientState::instance();
    s.userName = "original";
    ASSERT_TRUE(norvela::saveSettings());
    const std::string before = readFile(file());

    s.userName = "replacement";
    // The lines before passwd take 14 + 11 + 21 = 46 bytes, so this password carries the content
    // past the 64 at which the hook starts to refuse.
    s.password = "something long enough to need more than one chunk";
    norvela::platform::setWriteFaultHookForTests([](std::size_t written, std::size_t) { return written < 64; });
    EXPECT_FALSE(norvela::saveSettings());
    EXPECT_EQ(readFile(file()), before);
    // No half-written temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);

    // The same save must now succeed, which shows the failed one left nothing behind that blocks
    // it.
    norvela::platform::setWriteFaultHookForTests({});
    ASSERT_TRUE(norvela::saveSettings());
    norvela::readSettings();
    EXPECT_EQ(s.userName, "replacement");
}

TEST_F(SettingsFile, AFolderThatCannotBeWrittenIsSkippedSilently) {
    // Several levels are missing, and the check below on the topmost one shows that saving creates
    // no folders.
    norvela::setAppFolderForTests((m_dir / "no" / "such" / "folder").string());
    EXPECT_FALSE(norvela::saveSettings());
    EXPECT_FALSE(fs::exists(m_dir / "no"));
}

TEST_F(SettingsFile, PasswordFileIsTheOwnersAloneEvenWhenItExistedBefore) {
    writeFile(file(), "username old\n");
    // Starts readable by others, so the 0600 below can only come from the save. The second save,
    // after the removal, covers a newly created file.
    fs::permissions(file(), fs::perms(0644), fs::perm_options::replace);
    auto& s = ClientState::instance();
    s.userName = "someone";
    s.password = "secret";
    ASSERT_TRUE(norvela::saveSettings());
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0600));
    fs::remove(file());
    ASSERT_TRUE(norvela::saveSettings());
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(SettingsFile, UserNameWithControlCharactersStaysOneLine) {
    auto& s = ClientState::instance();
    s.firstTime = 1;
    // The third name holds a zero byte, so its length of 9 is given explicitly; a plain literal
    // would end at "bob".
    for (const std::string& name : std::vector<std::string>{"bob\nfirsttime 0", "bob\r\npasswd x",
                                                             std::string("bob\0\x1b[2J\x7f", 9), "bob\tx"}) {
        s.userName = name;
        ASSERT_TRUE(norvela::saveSettings());
        const std::string text = readFile(file());
        // The eight lines written in any case plus username. A line break let through from the
        // name would make it ten.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << text;
        const auto line = text.substr(text.find("username "), text.find('\n', text.find("username ")) - text.find("username "));
        EXPECT_EQ(line.find_first_of(std::string("\r\t\x1b\x7f\0", 5)), std::string::npos) << line;
        norvela::readSettings();
        EXPECT_EQ(s.firstTime, 1);
        EXPECT_TRUE(s.password.empty());
        // Only the start is compared, because dropped characters join what surrounds them:
        // "bob\nfirsttime 0" is stored as "bobfirsttime 0" and reads back as "bobfirsttime".
        EXPECT_EQ(s.userName.substr(0, 3), "bob");
    }
}

TEST_F(SettingsFile, TemporaryFilesOfEndedWritersAreRemovedByTheNextSave) {
    const std::string base = file().filename().string();
    // A pid that cannot belong to a running process, this process's own (no write of it
    // runs now), and pid 1's, which always runs and may be writing.
    const fs::path dead = m_dir / (base + ".~999999999.Ab12Cd");
    const fs::path own = m_dir / (base + ".~" + std::to_string(getpid()) + ".Xy34Zw");
    const fs::path live = m_dir / (base + ".~1.Qq11Rr");
    // Carries the same ended pid but another base name: the clean-up must keep to temporary files
    // of the settings file.
    const fs::path other = m_dir / "unrelated.~999999999.Ab12Cd";
    for (const auto& p : {dead, own, live, other}) writeFile(p, "half");
    ASSERT_TRUE(norvela::saveSettings());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
}

}  // namespace
