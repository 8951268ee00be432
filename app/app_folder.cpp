#include "app/app_folder.h"

#include "platform/platform.h"

#include <filesystem>
#include <fstream>
#include <mutex>

namespace norvela {
namespace {

std::mutex g_folderLock;  // guards g_override
std::string g_override;

}  // namespace

std::string appFolder() {
    {
        std::lock_guard guard(g_folderLock);
        if (!g_override.empty()) return g_override;
    }
    // A program folder the user may not write to (installed system-wide) would silently
    // never keep the settings: the user's files then live in the user's own folder.
    static const std::string folder = [] {
        const std::string program = platform::programDir();
        if (folderWritable(program)) return program;
        const std::string own = platform::userDataDir();
        return own.empty() ? program : own;
    }();
    return folder;
}

bool folderWritable(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path probe = fs::path(folder) / (".norvela-write-probe-" + std::to_string(attempt));
        if (fs::exists(probe, ec)) continue;
        {
            std::ofstream out(probe, std::ios::binary);
            if (!out) return false;
        }
        fs::remove(probe, ec);
        return true;
    }
    return false;
}

void setAppFolderForTests(std::string folder) {
    std::lock_guard guard(g_folderLock);
    g_override = std::move(folder);
}

}  // namespace norvela
