#include "engine/engine_process.h"

#include "engine/engine_channel.h"
#include "engine/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <csignal>
#include <cstdlib>

namespace norvela {
namespace {

using Args = std::vector<std::string>;

AppEntry app(int kind, std::vector<std::string> exe, std::vector<std::string> trueNames) {
    AppEntry e;
    e.kind = kind;
    e.exeNames = std::move(exe);
    e.trueNames = std::move(trueNames);
    return e;
}

EngineStartParams baseParams() {
    EngineStartParams p;
    p.userName = "user";
    p.password = "pw";
    p.purchasedCount = 3;
    return p;
}

TEST(EngineArguments, NoChosenProgramGivesTestExeAloneWithItsLeadingBlank) {
    EXPECT_EQ(engineArguments(baseParams()),
              (Args{"-app", " test.exe", "-statistics= test.exe", "-changeip=false", "-name", "user", "-passwd", "pw",
                    "-appnumb", "3", "-getnotice=10571", "-notice=10570", "-active=false", "-QuestioningMode=true"}));
}

TEST(EngineArguments, OptionsInTheirPlaces) {
    EngineStartParams p = baseParams();
    p.virtualMac = true;
    p.reuseIp = true;
    p.lineType = 2;
    p.runMode = Simulators;
    p.chosenApps["emu"] = app(Simulators, {"emu.exe", "emuhelper.exe"}, {"emu.exe"});
    p.chosenApps["game"] = app(Games, {"game.exe"}, {"game.exe"});
    p.chosenApps["zz"] = app(Simulators, {"zz.exe"}, {"zzcount.exe", "zz2.exe"});
    EXPECT_EQ(engineArguments(p),
              (Args{"-app", "emu.exe emuhelper.exe zz.exe test.exe", "-fictitious=true",
                    "-statistics=emu.exe zzcount.exe zz2.exe test.exe", "-changeip=true", "-name", "user", "-passwd", "pw",
                    "-appnumb", "3", "-getnotice=10571", "-notice=10570", "-Single", "-active=false",
                    "-QuestioningMode=true", "-parameter=true"}));
}

TEST(EngineArguments, AccountTextsCanNeverAddOrChangeAnArgument) {
    const std::pair<const char*, const char*> accounts[] = {
        {"a b", "c d"},
        {"\"x\" -app evil.exe", "\" -Single \""},
        {"-Single", "-parameter=true"},
        {"", "pw"},
        {"name\\\"", "\\\\"},
    };
    for (const auto& [name, password] : accounts) {
        EngineStartParams p = baseParams();
        p.userName = name;
        p.password = password;
        const Args args = engineArguments(p);
        ASSERT_EQ(args.size(), 14u) << name;
        EXPECT_EQ(args[4], "-name");
        EXPECT_EQ(args[5], name);
        EXPECT_EQ(args[6], "-passwd");
        EXPECT_EQ(args[7], password);
        EXPECT_EQ(args[12], "-active=false");
    }
}

class EngineProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "func");
        enginePath = dir.file("func/fake-engine");
        std::ofstream script(enginePath);
        script << "#!/bin/sh\n"
                  "if [ \"$1\" = stop ]; then echo stopped >> stopped.txt; exit 0; fi\n"
                  "pwd > where.txt\n"
                  "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > args.tmp\n"
                  "mv args.tmp args.txt\n";
        script.close();
        std::filesystem::permissions(enginePath, std::filesystem::perms::owner_all);
    }
    // The scripts write whole lines; a file the shell has opened for a line but not yet
    // written holds nothing, so the wait is for a finished line, not for the file.
    std::string waitForFile(const std::string& name) {
        const auto path = dir.path() / "func" / name;
        std::string text;
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(path);
            std::stringstream s;
            s << in.rdbuf();
            text = s.str();
            if (!text.empty() && text.back() == '\n') break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text;
    }

    test::TempDir dir;
    std::string enginePath;
    EngineChannel channel{[] {
        EngineChannelConfig c;
        c.clientPort = 0;
        c.eventSink = [](EngineEvent) {};
        return c;
    }()};
};

TEST_F(EngineProcessTest, EngineReceivesEachArgumentAsOneTokenInItsFolder) {
    EngineProcess process(channel, enginePath);
    EngineStartParams p = baseParams();
    p.userName = "Zhang San";
    p.password = "p\"w -Single";
    p.chosenApps["game"] = app(Games, {"game.exe"}, {"gamecount.exe"});
    p.chosenApps["emu"] = app(Simulators, {"emu.exe"}, {"emu.exe"});
    channel.registerName("stale.exe", false);
    ASSERT_TRUE(process.startEngine(p));
    const std::string args = waitForFile("args.txt");
    EXPECT_EQ(args,
              "[-app]\n[game.exe test.exe]\n[-statistics=gamecount.exe test.exe]\n[-changeip=false]\n[-name]\n"
              "[Zhang San]\n[-passwd]\n[p\"w -Single]\n[-appnumb]\n[3]\n[-getnotice=10571]\n[-notice=10570]\n"
              "[-active=false]\n[-QuestioningMode=true]\n");
    EXPECT_EQ(std::filesystem::path(waitForFile("where.txt").substr(0, waitForFile("where.txt").size() - 1)),
              std::filesystem::canonical(dir.path() / "func"));
    EXPECT_EQ(channel.registeredNames(), (std::set<std::string>{"gamecount.exe"}));
}

TEST_F(EngineProcessTest, StopResetsTheChannelAndRunsTheEngineWithStop) {
    EngineProcess process(channel, enginePath);
    EngineMessage ready;
    ready.value["state"] = 2;
    channel.handleStateMessage(ready);
    ASSERT_TRUE(channel.isReady());
    process.stopEngine();
    EXPECT_FALSE(channel.isReady());
    EXPECT_EQ(waitForFile("stopped.txt"), "stopped\n");
}

TEST_F(EngineProcessTest, RestartStopsThenStarts) {
    EngineProcess process(channel, enginePath);
    process.restartAsync(baseParams());
    process.waitForRestart();
    EXPECT_EQ(waitForFile("stopped.txt"), "stopped\n");
    EXPECT_NE(waitForFile("args.txt").find("[-app]"), std::string::npos);
    EXPECT_EQ(process.startsAttempted(), 1);
}

// An engine whose "stop" takes a while, so restarts and stops meet while one is under way.
class SlowStopEngineTest : public EngineProcessTest {
protected:
    void SetUp() override {
        EngineProcessTest::SetUp();
        std::ofstream script(enginePath);
        script << "#!/bin/sh\n"
                  "if [ \"$1\" = stop ]; then echo $$ > stopping.txt; "
                  "if [ -n \"$NORVELA_TEST_STOP_HANG\" ]; then exec sleep 600; fi; sleep 1.5; "
                  "echo stopped >> stopped.txt; exit 0; fi\n"
                  "echo \"$6\" >> starts.txt\n";
    }
};

TEST_F(SlowStopEngineTest, RestartsAskedMeanwhileCollapseIntoTheLastOne) {
    EngineProcess process(channel, enginePath);
    for (const char* who : {"first", "second", "third", "fourth"}) {
        EngineStartParams p = baseParams();
        p.userName = who;
        process.restartAsync(p);  // never waits for the one under way
    }
    process.waitForRestart();
    const std::string starts = waitForFile("starts.txt");
    // The first may have begun before the others came; the ones that only waited were
    // replaced, and the last one asked for is the engine that runs.
    EXPECT_TRUE(starts == "fourth\n" || starts == "first\nfourth\n") << starts;
    EXPECT_LE(process.startsAttempted(), 2);
}

TEST_F(SlowStopEngineTest, StopCancelsARestartThatHasNotStartedTheEngine) {
    EngineProcess process(channel, enginePath);
    process.restartAsync(baseParams());
    process.stopEngine();  // sign-out or exit while the restart is still stopping
    process.waitForRestart();
    EXPECT_EQ(process.startsAttempted(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "func" / "starts.txt"));
    // A restart asked for later runs normally.
    process.restartAsync(baseParams());
    process.waitForRestart();
    EXPECT_EQ(waitForFile("starts.txt"), "user\n");
}

TEST_F(SlowStopEngineTest, LeftoverStopAtStartDoesNotWaitAndComesBeforeAnyStart) {
    EngineProcess process(channel, enginePath);
    EngineMessage ready;
    ready.value["state"] = 2;
    channel.handleStateMessage(ready);
    const auto asked = std::chrono::steady_clock::now();
    process.stopLeftoverEngineAsync();
    // The engine's own stop takes 1.5 s; the caller (the window being made) goes on at once.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000));
    EXPECT_TRUE(channel.isReady());  // a fresh channel is not reset behind the window's back
    EngineStartParams p = baseParams();
    p.userName = "after";
    process.restartAsync(p);  // a sign-in that comes quickly
    process.waitForRestart();
    // The leftover stop ran to its end first, then the restart's own stop, then the start.
    EXPECT_EQ(waitForFile("stopped.txt"), "stopped\nstopped\n");
    EXPECT_EQ(waitForFile("starts.txt"), "after\n");
}

TEST_F(SlowStopEngineTest, AStopThatHangsIsKilledAfterTheBound) {
    ::setenv("NORVELA_TEST_STOP_HANG", "1", 1);
    EngineProcess process(channel, enginePath, 200);
    process.stopEngine();  // returns after the bound instead of after ten minutes
    ::unsetenv("NORVELA_TEST_STOP_HANG");
    const std::string pidText = waitForFile("stopping.txt");
    ASSERT_FALSE(pidText.empty());
    const int pid = std::stoi(pidText);
    EXPECT_NE(::kill(pid, 0), 0) << "the hanging stop is still running";
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "func" / "stopped.txt"));
}

TEST_F(SlowStopEngineTest, DestroyingWithARestartPendingLeavesNoEngineStarted) {
    {
        EngineProcess process(channel, enginePath);
        process.restartAsync(baseParams());
        process.restartAsync(baseParams());
    }  // the end of the program: waits for the stop under way, starts nothing more
    const auto starts = dir.path() / "func" / "starts.txt";
    EXPECT_TRUE(!std::filesystem::exists(starts) || waitForFile("starts.txt") == "user\n");
}

TEST_F(EngineProcessTest, MissingEngineReportsTheErrorCode) {
    EngineProcess process(channel, dir.file("func/none"));
    std::string reported;
    process.setStartErrorHandler([&](const std::string& text) { reported = text; });
    EXPECT_FALSE(process.startEngine(baseParams()));
    EXPECT_EQ(reported.rfind("错误码： ", 0), 0u) << reported;
    process.stopEngine();  // a stop that cannot run goes on quietly
}

TEST(EngineFile, IsKestruneInFuncBesideTheProgram) {
    const std::string path = defaultEnginePath();
    EXPECT_TRUE(path.ends_with("/func/Kestrune")) << path;
}

}  // namespace
}  // namespace norvela
