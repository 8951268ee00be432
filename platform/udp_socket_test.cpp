// Loopback UDP sockets: the end of a reader that waits without a time-out.
#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using norvela::platform::UdpSocket;

TEST(UdpSocket, ShutdownEndsAReceiveThatWaitsWithoutATimeOut) {
    UdpSocket socket;
    ASSERT_TRUE(socket.bindLoopback(0));
    auto received = std::async(std::launch::async, [&socket] {
        char buffer[64];
        return socket.receiveFrom(buffer, sizeof buffer);
    });
    // The reader is waiting (or about to); nothing but the shutdown can end its wait.
    EXPECT_EQ(received.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    socket.shutdown();
    ASSERT_EQ(received.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_LE(received.get(), 0);  // no datagram of any length came from outside
}

}  // namespace
