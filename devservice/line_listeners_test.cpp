/*
 * Checks the fixed list of answering lines, then opens listeners on real loopback sockets and
 * connects to them through the platform's TCP probe. Ports are picked at run time so the tests do
 * not depend on a fixed one being free.
 */
#include "devservice/line_listeners.h"

#include "platform/tcp_probe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norvela::devservice {
namespace {

// A loopback port that was free a moment ago.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 here, which asks the system to choose one; getsockname then reads the
    // choice back.
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

TEST(LineListeners, AnsweringLinesAreTheSevenLoopbackDemoLines) {
    const auto lines = answeringLines();
    ASSERT_EQ(lines.size(), 7u);
    for (const auto& [ip, port] : lines) {
        EXPECT_EQ(ip.rfind("127.0.", 0), 0u) << ip;
        EXPECT_EQ(port, 1080);
    }
}

TEST(LineListeners, ConnectsSucceedOnOpenedAddressesAndOthersAreReported) {
    const int port = freePort();
    LineListeners listeners;
    std::vector<std::string> failures;
    EXPECT_EQ(listeners.open({{"127.0.0.1", port}, {"0.0.0.0", port}, {"not an address", port}}, &failures), 1);
    EXPECT_EQ(failures.size(), 2u);
    EXPECT_TRUE(platform::tcpConnectTime("127.0.0.1", port, 2000).has_value());

    // The first object is still in scope and listening, so this bind fails despite the address
    // reuse option.
    LineListeners second;  // the address is taken now
    std::vector<std::string> taken;
    EXPECT_EQ(second.open({{"127.0.0.1", port}}, &taken), 0);
    EXPECT_EQ(taken.size(), 1u);
}

TEST(LineListeners, NothingListeningMeansNoConnectTime) {
    // The port was released again before the probe, so the connect finds no listener.
    EXPECT_FALSE(platform::tcpConnectTime("127.0.0.1", freePort(), 2000).has_value());
    EXPECT_FALSE(platform::tcpConnectTime("not an address", 1080, 2000).has_value());
}

}  // namespace
}  // namespace norvela::devservice
