// The engine command line: the client's forms, odd forms and damaged ones.
#include "proxyengine/engine_args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace norvela::proxyengine {
namespace {

using Names = std::vector<std::string>;

// One row of the table: the label names the test, argv goes to parseEngineArgs without a program
// name, and check holds the expectations on the result. A new command-line form needs only a new
// row in kCases, as the single test body below serves them all.
struct ArgsCase {
    const char* label;
    std::vector<std::string> argv;
    std::function<void(const EngineArgs&)> check;
};

// What the Windows rules make of the client's text for an account without blanks.
const std::vector<std::string> kClientLine = {
    "-app", "game.exe launcher.exe test.exe", "-fictitious=true", "-statistics=game.exe test.exe",
    "-changeip=true", "-name", "alice", "-passwd", "s3cret", "-appnumb", "3", "-getnotice=20571",
    "-notice=20570", "-Single", "-active=false", "-QuestioningMode=true", "-parameter=true"};

class EngineArgsTable : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(EngineArgsTable, Parses) {
    const EngineArgs a = parseEngineArgs(GetParam().argv);
    GetParam().check(a);
}

const ArgsCase kCases[] = {
    {"FullClientLine", kClientLine,
     [](const EngineArgs& a) {
         EXPECT_FALSE(a.stop);
         EXPECT_EQ(a.appNames, (Names{"game.exe", "launcher.exe", "test.exe"}));
         EXPECT_EQ(a.statisticsNames, (Names{"game.exe", "test.exe"}));
         EXPECT_TRUE(a.fictitious);
         EXPECT_TRUE(a.changeIp);
         EXPECT_EQ(a.name, "alice");
         EXPECT_EQ(a.password, "s3cret");
         EXPECT_EQ(a.appNumb, 3);
         EXPECT_EQ(a.listenPort, 20571);
         EXPECT_EQ(a.noticePort, 20570);
         // The token after "-Single" is "-active=false", which parseBool does not understand, so
         // the switch stays true and the token is read as an option of its own.
         EXPECT_TRUE(a.single);
         EXPECT_FALSE(a.active);
         EXPECT_TRUE(a.questioningMode);
         EXPECT_TRUE(a.reuseIp);
         EXPECT_TRUE(a.notes.empty());
     }},
    {"NoAppChosenLeadingBlank",
     {"-app", " test.exe", "-statistics= test.exe", "-changeip=false", "-name", "bob", "-passwd", "pw", "-appnumb",
      "0", "-getnotice=10571", "-notice=10570", "-active=false", "-QuestioningMode=true"},
     [](const EngineArgs& a) {
         // The leading blank does not make the token an option, and addNames skips it when
         // splitting.
         EXPECT_EQ(a.appNames, Names{"test.exe"});
         EXPECT_EQ(a.statisticsNames, Names{"test.exe"});
         EXPECT_FALSE(a.changeIp);
         EXPECT_FALSE(a.single);
         EXPECT_FALSE(a.fictitious);
         EXPECT_FALSE(a.reuseIp);
         EXPECT_EQ(a.listenPort, 10571);
         EXPECT_EQ(a.noticePort, 10570);
         EXPECT_TRUE(a.notes.empty());
     }},
    {"NaiveSplitWithQuotes",
     {"-app", "\"a.exe", "b.exe", "test.exe\"", "-statistics=\"a.exe", "test.exe\"", "-name", "x"},
     [](const EngineArgs& a) {
         // Each token starts with a quote or a letter, so none looks like an option and the list
         // goes on until "-statistics".
         EXPECT_EQ(a.appNames, (Names{"a.exe", "b.exe", "test.exe"}));
         EXPECT_EQ(a.statisticsNames, (Names{"a.exe", "test.exe"}));
         EXPECT_EQ(a.name, "x");
     }},
    {"OptionNamesIgnoreCaseAndNamesDeduplicate",
     {"-APP", "Game.exe game.EXE", "-single", "-GETNOTICE", "30001", "-Notice=30000"},
     [](const EngineArgs& a) {
         // Both spellings are in one token; the second matches the first without regard to case
         // and is dropped.
         EXPECT_EQ(a.appNames, Names{"Game.exe"});
         EXPECT_TRUE(a.single);
         EXPECT_EQ(a.listenPort, 30001);
         EXPECT_EQ(a.noticePort, 30000);
     }},
    {"PasswordMayLookLikeAFlag", {"-name", "-me-", "-passwd", "-x y\"z", "-appnumb", "2"},
     [](const EngineArgs& a) {
         // "-me-" begins with a dash but is no key in the option table, so it is accepted as the
         // name.
         EXPECT_EQ(a.name, "-me-");
         // Unlike in name lists, quotes and blanks inside a password are kept as they came.
         EXPECT_EQ(a.password, "-x y\"z");
         EXPECT_EQ(a.appNumb, 2);
     }},
    {"EmptyPasswordDoesNotSwallowTheNextOption", {"-passwd", "-appnumb", "4"},
     [](const EngineArgs& a) {
         EXPECT_EQ(a.password, "");
         // "-appnumb" is a known option, so it is not taken as the password and still gets its own
         // value.
         EXPECT_EQ(a.appNumb, 4);
         ASSERT_EQ(a.notes.size(), 1u);
     }},
    {"BadNumbersKeepDefaults",
     {"-getnotice=0", "-notice=70000", "-appnumb", "many", "-idle=-3", "-asktimeout=250"},
     [](const EngineArgs& a) {
         EXPECT_EQ(a.listenPort, kDefaultListenPort);
         EXPECT_EQ(a.noticePort, kDefaultNoticePort);
         EXPECT_EQ(a.appNumb, 0);
         EXPECT_EQ(a.idleSeconds, 60);
         EXPECT_EQ(a.askTimeoutMs, 250);
         // One note each for port 0, port 70000, "many" and -3. "many" was consumed as the value,
         // so it is not reported again as a stray, and the two default ports differ, so no clash
         // note is added.
         EXPECT_EQ(a.notes.size(), 4u);
     }},
    {"UdpIdleTakesSecondsAndAtLeastOne", {"-udpidle=0"},
     [](const EngineArgs& a) {
         // Zero passes the range check and is then raised to 1, which adds no note.
         EXPECT_EQ(a.udpIdleSeconds, 1);
         EXPECT_TRUE(a.notes.empty());
     }},
    {"SamePortTwiceKeepsDefaults", {"-getnotice=4000", "-notice=4000"},
     [](const EngineArgs& a) {
         EXPECT_EQ(a.listenPort, kDefaultListenPort);
         EXPECT_EQ(a.noticePort, kDefaultNoticePort);
     }},
    {"UnknownAndStrayArgumentsAreNotedWithoutTheirValues",
     {"-passwd", "pass", "word", "-weird=secretvalue", "-name", "n"},
     [](const EngineArgs& a) {
         EXPECT_EQ(a.password, "pass");
         EXPECT_EQ(a.name, "n");
         // One note is for the stray "word", which gives only its size, and one for "-weird",
         // which gives only its key.
         ASSERT_EQ(a.notes.size(), 2u);
         for (const auto& note : a.notes) {
             EXPECT_EQ(note.find("word"), std::string::npos) << note;
             EXPECT_EQ(note.find("secretvalue"), std::string::npos) << note;
         }
     }},
    {"BoolWithSeparateValue", {"-changeip", "false", "-parameter", "TRUE", "-fictitious=maybe"},
     [](const EngineArgs& a) {
         EXPECT_FALSE(a.changeIp);
         EXPECT_TRUE(a.reuseIp);
         // An inline value that is neither true nor false counts as true and accounts for the
         // single note.
         EXPECT_TRUE(a.fictitious);
         EXPECT_EQ(a.notes.size(), 1u);
     }},
    {"Stop", {"stop"}, [](const EngineArgs& a) { EXPECT_TRUE(a.stop); }},
    {"StopIgnoresTheRest", {"STOP", "-app", "x"},
     [](const EngineArgs& a) {
         EXPECT_TRUE(a.stop);
         // Parsing ends at the first token, so "-app x" is never read.
         EXPECT_TRUE(a.appNames.empty());
     }},
    {"NothingAtAll", {},
     [](const EngineArgs& a) {
         EXPECT_FALSE(a.stop);
         EXPECT_TRUE(a.appNames.empty());
         EXPECT_EQ(a.listenPort, kDefaultListenPort);
     }},
    {"ValueMissingAtTheEnd", {"-name"},
     [](const EngineArgs& a) {
         EXPECT_EQ(a.name, "");
         // With no token left to take, the name stays empty and the reader adds a note instead of
         // reading past the end.
         EXPECT_EQ(a.notes.size(), 1u);
     }},
};

// The label becomes part of the test's name, so labels must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Cases, EngineArgsTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(EngineArgs, DescriptionHidesThePassword) {
    const std::string text = describeArgs(parseEngineArgs(kClientLine));
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find("name=alice"), std::string::npos);
    EXPECT_NE(text.find("getnotice=20571"), std::string::npos);
}

TEST(EngineArgs, ResolverTakesAUnicastAddressAndAnOptionalPort) {
    EXPECT_EQ(parseEngineArgs({}).resolverAddress, kDefaultResolver);
    EXPECT_EQ(parseEngineArgs({}).resolverPort, 53);
    const struct {
        const char* text;
        std::uint32_t address;  // 0: refused, the default kept
        std::uint16_t port;
    } cases[] = {
        {"10.200.2.2", 0x0ac80202, 53},
        {"10.200.2.2:5353", 0x0ac80202, 5353},
        {"10.200.2.2:0", 0, 0},
        {"10.200.2.2:65536", 0, 0},
        {"10.200.2.2:53x", 0, 0},
        {"10.200.2", 0, 0},
        {"10.200.2.2.1", 0, 0},
        {"10.200.2.256", 0, 0},
        {"127.0.0.53", 0, 0},  // a stub on this machine would answer with the user's own lookups
        {"0.1.2.3", 0, 0},
        {"224.0.0.251", 0, 0},
        {"resolver.example", 0, 0},
        {"", 0, 0},
    };
    // Each text goes through the whole reader, which also shows that a refused address leaves both
    // address and port at their defaults with exactly one note.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The inline form lets the empty text through as a value; "-resolver=" then fails in
        // parseResolver, having no dots.
        const EngineArgs a = parseEngineArgs({std::string("-resolver=") + c.text});
        EXPECT_EQ(a.resolverAddress, c.address ? c.address : kDefaultResolver);
        EXPECT_EQ(a.resolverPort, c.address ? c.port : 53);
        EXPECT_EQ(a.notes.size(), c.address ? 0u : 1u);
    }
    // Covers the other form, with the address as a token of its own, and the port filled in as 53.
    EXPECT_NE(describeArgs(parseEngineArgs({"-resolver", "10.200.2.2"})).find("resolver=10.200.2.2:53"), std::string::npos);
}

// The argument memory itself is overwritten: what /proc/<pid>/cmdline shows afterwards.
TEST(EngineArgs, ScrubbingLeavesNoPartOfThePasswordInTheArguments) {
    const struct {
        std::vector<std::string> argv;
        std::string password;
    } cases[] = {
        {{"Kestrune", "-name", "alice", "-passwd", "s3cret", "-notice=20570"}, "s3cret"},
        {{"Kestrune", "-PASSWD=s3cret", "-notice=20570"}, "s3cret"},
        // Split by the command-line rules: the second half is a stray value, scrubbed too.
        {{"Kestrune", "-passwd", "\"two", "words\"", "-notice=20570"}, "\"two"},
        {{"Kestrune", "-passwd", "-dash", "-notice=20570"}, "-dash"},
    };
    for (const auto& c : cases) {
        // A writable copy stands in for the process's argument memory. It must not grow after the
        // pointers are collected, or they would dangle.
        std::vector<std::string> memory = c.argv;
        std::vector<char*> argv;
        for (auto& a : memory) argv.push_back(a.data());
        // parseEngineArgs expects no program name, while scrubPassword expects it at index 0.
        std::vector<std::string> tokens(c.argv.begin() + 1, c.argv.end());
        const EngineArgs args = parseEngineArgs(tokens);
        // Confirms what was parsed before scrubbing. In the split case only "\"two" is the
        // password; "words\"" is a stray that scrubPassword catches by its position after the
        // secret.
        ASSERT_EQ(args.password, c.password);
        scrubPassword(static_cast<int>(argv.size()), argv.data(), args.password);
        std::string shown;
        // c_str() ends at the first zero byte, so a scrubbed token reads as empty although the
        // string keeps its length.
        for (const auto& a : memory) shown += std::string(a.c_str()) + " ";
        EXPECT_EQ(shown.find(c.password), std::string::npos) << shown;
        EXPECT_EQ(shown.find("words"), std::string::npos) << shown;
        // An option that has nothing to do with the password must survive, so blanking everything
        // would fail here.
        EXPECT_NE(shown.find("-notice=20570"), std::string::npos) << shown;
        EXPECT_EQ(memory[0], "Kestrune");
    }
}

}  // namespace
}  // namespace norvela::proxyengine
