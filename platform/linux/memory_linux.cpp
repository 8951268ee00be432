// glibc keeps freed memory in each thread's arena; malloc_trim gives back the free pages of
// all of them, not only the top of the main heap.
//
// Mapped files: the kernel maps the 64 KB around every page a read touches (fault-around),
// so a few calls into a library or a few dozen glyphs of a CJK face keep far more of the
// file mapped than was used (about 5 MB for each of the two Noto Sans CJK faces the window
// draws with, though Qt keeps every drawn glyph in its own cache; megabytes of Qt's and
// OpenSSL's code that ran once while starting up). A read-only private mapping whose pages
// are all the file's own can drop them: they stay in the page cache and the next touch maps
// them again. One that holds a copied page (the relocated pointers of a library's RELRO
// part are such pages, under read-only protection) must keep them: dropping would put the
// file's unrelocated bytes back. The kernel tells which mappings hold copied pages in the
// "Anonymous" line of /proc/self/smaps.
#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace norvela::platform {

namespace {

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool candidate = false;  // read-only, private, a file of the file system
};

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// "start-end perms offset dev inode path"; false for a line of another kind.
bool parseHeader(const std::string& line, Mapping& out)
{
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    if (!(fields >> range >> perms >> offset >> dev >> inode)) return false;
    const auto dash = range.find('-');
    if (dash == std::string::npos || dash == 0 || perms.size() != 4) return false;
    char* stop = nullptr;
    const unsigned long long start = std::strtoull(range.c_str(), &stop, 16);
    if (stop != range.c_str() + dash) return false;
    const unsigned long long end = std::strtoull(range.c_str() + dash + 1, &stop, 16);
    if (*stop != '\0' || end <= start) return false;
    std::getline(fields >> std::ws, path);
    out = Mapping{};
    out.start = static_cast<std::uintptr_t>(start);
    out.end = static_cast<std::uintptr_t>(end);
    const bool readOnlyPrivate = perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p';
    // A file of the file system: not a device (a graphics driver's buffers), not shared
    // memory passed by another process, not a file deleted since.
    const bool plainFile = startsWith(path, "/") && !startsWith(path, "/dev/") &&
                           !startsWith(path, "/memfd:") && !startsWith(path, "/SYSV") &&
                           path.find(" (deleted)") == std::string::npos && inode != "0";
    out.candidate = readOnlyPrivate && plainFile;
    return true;
}

}  // namespace

namespace {

// While the start-up heap is on, every growth of the main heap adds this much and a trim of
// its top keeps as much, so the region marked for large pages is neither given back nor
// left for a fresh, unmarked one.
constexpr std::size_t kStartupHeapPad = std::size_t(16) << 20;
constexpr std::size_t kLargePage = std::size_t(2) << 20;
std::atomic<bool> g_startupHeap{false};
std::uintptr_t g_largePagesFrom = 0;  // the region marked for large pages
std::uintptr_t g_largePagesTo = 0;

}  // namespace

void prepareStartupHeap()
{
    if (g_startupHeap.exchange(true)) return;
    ::mallopt(M_TOP_PAD, static_cast<int>(kStartupHeapPad));
    // Small blocks come from the main heap: taking them until its free top is large makes it
    // grow once by the pad; freed, they join that top again. A heap that cannot grow in
    // place (glibc then maps its growth elsewhere) stops this after the pad's worth.
    constexpr std::size_t kBlock = 64 * 1024;
    const auto before = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    std::vector<void*> blocks;
    while (::mallinfo2().keepcost < kStartupHeapPad / 2 && blocks.size() < kStartupHeapPad / kBlock) {
        void* block = std::malloc(kBlock);
        if (!block) break;
        blocks.push_back(block);
    }
    for (void* block : blocks) std::free(block);
    const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    // Only a heap that grew in place ends with its free top where the break is.
    if (end - before < kStartupHeapPad / 2) return;
    const std::uintptr_t top = end - ::mallinfo2().keepcost;
    const std::uintptr_t from = (top + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t to = end & ~(kLargePage - 1);
    if (to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) == 0) {
        g_largePagesFrom = from;
        g_largePagesTo = to;
    }
}

void releaseFreedMemory()
{
    if (g_startupHeap.exchange(false)) {
        // The heap grows and shrinks as glibc's default has it from now on (its top pad), and
        // the region takes small pages again: the trim below splits the large pages it frees
        // in part, and the system's collapsing of sparse ranges into large pages would bring
        // back megabytes that hold nothing.
        ::mallopt(M_TOP_PAD, 128 * 1024);
        if (g_largePagesTo > g_largePagesFrom)
            ::madvise(reinterpret_cast<void*>(g_largePagesFrom), g_largePagesTo - g_largePagesFrom, MADV_NOHUGEPAGE);
    }
    ::malloc_trim(0);
    releaseMappedFilePages();
}

int releaseMappedFilePages()
{
    std::ifstream smaps("/proc/self/smaps");
    if (!smaps) return 0;
    // Each mapping is dropped as soon as its own lines are read, so what the kernel said of
    // it is at most one buffer of reading old: dropping changes no mapping, only its pages.
    int released = 0;
    Mapping current;
    std::string line;
    while (std::getline(smaps, line)) {
        Mapping header;
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && parseHeader(line, header)) {
            current = header;
        } else if (current.candidate && startsWith(line, "Anonymous:")) {
            current.candidate = false;
            if (std::strtol(line.c_str() + 10, nullptr, 10) != 0) continue;
            if (::madvise(reinterpret_cast<void*>(current.start), current.end - current.start, MADV_DONTNEED) == 0)
                ++released;
        }
    }
    return released;
}

}  // namespace norvela::platform
