// The Windows side of the platform seam, exercised under Wine by the cross build.
#include "platform/file_replace.h"
#include "platform/platform.h"
#include "platform/process_list.h"
#include "platform/process_runner.h"
#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

class WinsockUp : public ::testing::Environment {
public:
    void SetUp() override {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    void TearDown() override { WSACleanup(); }
};
const auto* const kWinsock = ::testing::AddGlobalTestEnvironment(new WinsockUp);

TEST(PlatformWin32, ProgramFolderAndClock) {
    const std::string dir = norvela::platform::programDir();
    EXPECT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '\\');
    EXPECT_EQ(norvela::platform::joinPath("C:\\a", "b.txt"), "C:\\a\\b.txt");
    const auto t = norvela::platform::localTime();
    EXPECT_GE(t.year, 2020);
    EXPECT_GT(norvela::platform::unixTime(), 1600000000);
}

TEST(PlatformWin32, LoopbackDatagramsArrive) {
    norvela::platform::UdpSocket a, b;
    ASSERT_TRUE(a.bindLoopback(0));
    ASSERT_TRUE(b.bindLoopback(0));
    ASSERT_TRUE(b.setReceiveTimeout(2000));
    const char msg[] = "{\"code\":5}";
    ASSERT_EQ(a.sendTo(msg, sizeof msg - 1, norvela::platform::UdpAddress::loopback(b.localPort())),
              static_cast<int>(sizeof msg - 1));
    char buf[64] = {};
    norvela::platform::UdpAddress from;
    EXPECT_EQ(b.receiveFrom(buf, sizeof buf, &from), static_cast<int>(sizeof msg - 1));
    EXPECT_EQ(std::string(buf), msg);
    EXPECT_EQ(from.port, a.localPort());
}

TEST(PlatformWin32, ProcessSnapshotHoldsThisProgram) {
    const auto all = norvela::platform::processSnapshot();
    ASSERT_FALSE(all.empty());
    bool found = false;
    for (const auto& p : all) found = found || p.exeName.find("platform_win32_tests") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_EQ(norvela::platform::programFileName("Kestrune"), "Kestrune.exe");
}

TEST(PlatformWin32, ChildProgramsRunWithTheirArguments) {
    const auto run = norvela::platform::runAndCapture({"cmd.exe", "/c", "echo", "hello"});
    EXPECT_TRUE(run.started);
    EXPECT_NE(run.output.find("hello"), std::string::npos);
    EXPECT_EQ(norvela::platform::runHiddenAndWait({"cmd.exe", "/c", "exit", "3"}), 3);
    EXPECT_EQ(norvela::platform::runHiddenAndWait({"no-such-program-here.exe"}), norvela::platform::kRunFailed);
}

TEST(PlatformWin32, ReplacedFileKeepsOldContentOnAFailedWrite) {
    const std::string path = norvela::platform::joinPath(norvela::platform::programDir(), "replace_test.txt");
    ASSERT_TRUE(norvela::platform::replaceFileContent(path, "old"));
    norvela::platform::setWriteFaultHookForTests([](std::size_t, std::size_t) { return false; });
    EXPECT_FALSE(norvela::platform::replaceFileContent(path, "new content"));
    norvela::platform::setWriteFaultHookForTests({});
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "old");
    in.close();
    std::remove(path.c_str());
}

}  // namespace
