#include "app/app_folder.h"

#include "platform/platform.h"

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
    return platform::programDir();
}

void setAppFolderForTests(std::string folder) {
    std::lock_guard guard(g_folderLock);
    g_override = std::move(folder);
}

}  // namespace norvela
