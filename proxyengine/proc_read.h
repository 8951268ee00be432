// Small /proc files read with plain system calls: a scan reads a few hundred of them, and a
// stream per file cost several times the reading itself.
#pragma once

#include <cstddef>

namespace norvela::proxyengine {

// The start of the file `name` (relative to the open folder `dirFd`, or a whole path with
// AT_FDCWD), in one read: /proc gives a whole stat line at once, and of cmdline only argv[0]
// is wanted. The number of bytes read; 0 when the file is gone or unreadable.
std::size_t readSmallFile(int dirFd, const char* name, char* buffer, std::size_t capacity);

}  // namespace norvela::proxyengine
