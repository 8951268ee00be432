#include "proxyengine/relay/owned_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using norvela::proxyengine::relay::OwnedFd;
using norvela::proxyengine::relay::SplicePipe;

namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int openDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

// Whoever holds the descriptor last closes it, exactly once; a socket it was handed to
// keeps it open; an error value is kept and never closed.
TEST(OwnedFd, TheLastHolderClosesItAndAHandedOnOneStaysOpen) {
    const int a = openDescriptor();
    ASSERT_GE(a, 0);
    {
        OwnedFd first(a);
        OwnedFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), a);
        EXPECT_TRUE(isOpen(a));
    }
    EXPECT_FALSE(isOpen(a));

    const int b = openDescriptor(), c = openDescriptor();
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    {
        OwnedFd holder(b);
        OwnedFd other(c);
        holder = std::move(other);  // b goes at once, c passes over
        EXPECT_FALSE(isOpen(b));
        EXPECT_EQ(holder.get(), c);
        EXPECT_FALSE(other.valid());
    }
    EXPECT_FALSE(isOpen(c));

    const int d = openDescriptor();
    ASSERT_GE(d, 0);
    {
        OwnedFd holder(d);
        EXPECT_EQ(holder.release(), d);
        EXPECT_FALSE(holder.valid());
    }
    EXPECT_TRUE(isOpen(d));
    ::close(d);

    const OwnedFd failed(-EAFNOSUPPORT);
    EXPECT_FALSE(failed.valid());
    EXPECT_EQ(failed.get(), -EAFNOSUPPORT);
}

// A splice pipe carries bytes, never blocks nor outlives an exec, and both ends go with it.
TEST(OwnedFd, SplicePipeEndsAreNonBlockingAndGoWithIt) {
    int readEnd = -1, writeEnd = -1;
    {
        auto pipe = SplicePipe::open();
        ASSERT_TRUE(pipe);
        readEnd = pipe->read.get();
        writeEnd = pipe->write.get();
        for (const int fd : {readEnd, writeEnd}) {
            EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
        ASSERT_EQ(::write(writeEnd, "ab", 2), 2);
        char got[4] = {};
        EXPECT_EQ(::read(readEnd, got, sizeof got), 2);
        EXPECT_EQ(::read(readEnd, got, sizeof got), -1);  // empty: no wait
        EXPECT_EQ(errno, EAGAIN);
    }
    EXPECT_FALSE(isOpen(readEnd));
    EXPECT_FALSE(isOpen(writeEnd));
}
