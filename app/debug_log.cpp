#include "app/debug_log.h"

#include "platform/platform.h"

#include <cstdio>
#include <mutex>

namespace norvela {
namespace {

std::mutex g_folderLock;
std::string g_folder;

}  // namespace

void setDebugLogFolder(std::string folder) {
    std::lock_guard guard(g_folderLock);
    g_folder = std::move(folder);
}

void writeDebugLog(std::string_view text) {
    std::string folder;
    {
        std::lock_guard guard(g_folderLock);
        folder = g_folder;
    }
    if (folder.empty()) return;

    const auto t = platform::localTime();
    char head[64];
    const int headLen = std::snprintf(head, sizeof head, "%d-%02d-%02d %02d:%02d:%02d: ", t.year, t.month, t.day,
                                      t.hour, t.minute, t.second);
    std::string line(head, headLen > 0 ? static_cast<size_t>(headLen) : 0);
    line.append(text);
    line.push_back('\n');
    if (line.size() > 1023) line.resize(1023);

    // One open-append-close per line, so lines from different threads never interleave.
    const std::string path = platform::joinPath(folder, "yx.li");
    if (std::FILE* f = std::fopen(path.c_str(), "a")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

void debugOutput(std::string_view text) { platform::debugOutput(text); }

}  // namespace norvela
