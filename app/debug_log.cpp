/*
 * Appends time-stamped lines to a log file in the folder set by setDebugLogFolder(); until one is
 * set, writeDebugLog() does nothing. Control characters are escaped first, so one call cannot
 * forge further lines. When the file reaches the limit it becomes the single older copy, and the
 * next call starts a new file.
 */
#include "app/debug_log.h"

#include "platform/file_replace.h"
#include "platform/platform.h"

#include <cstdio>
#include <mutex>

namespace norvela {
namespace {

std::mutex g_folderLock;  // guards g_folder and g_limit
std::string g_folder;
std::size_t g_limit = kDebugLogLimit;

// One writer at a time, so a line never goes to a file that another thread is moving aside.
std::mutex g_fileLock;

}  // namespace

std::string printableText(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // A newline (0x0A) becomes the four characters \x0A. Bytes from 0x80 up pass unchanged,
        // which keeps UTF-8 text readable.
        if (b < 0x20 || b == 0x7F) {
            out.append("\\x").push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void setDebugLogLimitForTests(std::size_t bytes) {
    std::lock_guard guard(g_folderLock);
    g_limit = bytes ? bytes : kDebugLogLimit;
}

void setDebugLogFolder(std::string folder) {
    std::lock_guard guard(g_folderLock);
    g_folder = std::move(folder);
}

void writeDebugLog(std::string_view text) {
    std::string folder;
    std::size_t limit = kDebugLogLimit;
    {
        // Held only while the settings are copied, so setters never wait for file work.
        std::lock_guard guard(g_folderLock);
        folder = g_folder;
        limit = g_limit;
    }
    if (folder.empty()) return;

    const auto t = platform::localTime();
    char head[64];
    const int headLen = std::snprintf(head, sizeof head, "%d-%02d-%02d %02d:%02d:%02d: ", t.year, t.month, t.day,
                                      t.hour, t.minute, t.second);
    std::string line(head, headLen > 0 ? static_cast<size_t>(headLen) : 0);
    line.append(printableText(text));
    line.push_back('\n');
    if (line.size() > 1023) line.resize(1023);

    const std::string path = platform::joinPath(folder, "yx.li");
    std::lock_guard writing(g_fileLock);
    std::uint64_t size = 0;
    if (platform::appendFileContent(path, line, &size)) {
        // The size already counts this line: with a limit of 100, a 10-byte line after 95 bytes
        // gives 105, and the file moves with that line in it.
        if (size >= limit) {
            const std::string older = path + ".1";
            std::remove(older.c_str());  // rename does not replace on every system
            std::rename(path.c_str(), older.c_str());
        }
    }
}

void debugOutput(std::string_view text) { platform::debugOutput(text); }

}  // namespace norvela
