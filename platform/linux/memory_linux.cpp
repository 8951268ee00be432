// glibc keeps freed memory in each thread's arena; malloc_trim gives back the free pages of
// all of them, not only the top of the main heap.
//
// Font files are mapped whole by FreeType, and the kernel maps the 64 KB around every page
// a read touches (fault-around). Laying out and drawing a few dozen glyphs of a CJK face
// therefore keeps megabytes of the file mapped (about 5 MB for each of the two Noto Sans
// CJK faces the window uses), though Qt keeps every drawn glyph in its own cache. The
// pages of read-only font mappings are let go here too: they stay in the page cache, and a
// glyph read later maps its own again.
#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

namespace norvela::platform {

namespace {

bool isFontFile(const std::string& path)
{
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/') == std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static constexpr std::array<const char*, 6> kFontExtensions{"ttf", "ttc", "otf", "otc", "pfb", "pfa"};
    return std::find(kFontExtensions.begin(), kFontExtensions.end(), ext) != kFontExtensions.end();
}

}  // namespace

void releaseFreedMemory()
{
    ::malloc_trim(0);
    releaseFontFilePages();
}

int releaseFontFilePages()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int released = 0;
    while (std::getline(maps, line)) {
        // start-end perms offset dev inode path
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode;
        std::getline(fields >> std::ws, path);
        // Only read-only private mappings: they hold no page of their own that dropping
        // could lose, every page comes back from the file as it was.
        if (perms != "r--p" || !isFontFile(path)) continue;
        const auto dash = range.find('-');
        if (dash == std::string::npos) continue;
        std::uintptr_t start = 0, end = 0;
        try {
            start = std::stoull(range.substr(0, dash), nullptr, 16);
            end = std::stoull(range.substr(dash + 1), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        if (end <= start) continue;
        if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0) ++released;
    }
    return released;
}

}  // namespace norvela::platform
