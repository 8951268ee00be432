/*
 * Reads the start of a file into the caller's buffer, unterminated, retrying only when a signal
 * interrupts; an empty file and a failure both give 0.
 */
#include "proxyengine/proc_read.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace norvela::proxyengine {

std::size_t readSmallFile(int dirFd, const char* name, char* buffer, std::size_t capacity) {
    const int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n;
    do {
        n = read(fd, buffer, capacity);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace norvela::proxyengine
