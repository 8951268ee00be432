#include "app/app_folder.h"

#include "platform/file_replace.h"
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
    // A program folder that others can change or that the user cannot write (installed
    // system-wide) would lose the user's files or hand them to others: they live in the
    // user's own, private folder then.
    static const std::string folder = platform::userFilesFolder(platform::programDir());
    return folder;
}

std::vector<std::string> adoptEarlierUserFiles(const std::string& folder,
                                               const std::vector<EarlierFileSource>& sources) {
    namespace fs = std::filesystem;
    // Far above what any of these files holds; a larger one is not the client's.
    constexpr std::size_t kMaxBytes = 1 << 20;
    std::vector<std::string> adopted;
    std::error_code ec;
    for (const EarlierFileSource& source : sources) {
        if (source.folder.empty() || fs::equivalent(source.folder, folder, ec)) continue;
        for (const std::string& name : source.names) {
            const std::string target = platform::joinPath(folder, name);
            if (fs::exists(fs::symlink_status(target, ec))) continue;
            const std::string from = platform::joinPath(source.folder, name);
            const auto content = platform::readOwnFile(from, kMaxBytes);
            if (!content) continue;
            if (!platform::replaceFileContent(target, *content, platform::FileAccess::OwnerOnly)) continue;
            adopted.push_back(name);
            if (source.removeAfterCopy) fs::remove(from, ec);
        }
    }
    return adopted;
}

std::vector<EarlierFileSource> earlierFileSources(const std::string& folder, const std::string& programFolder,
                                                  const std::string& currentFolder) {
    std::vector<EarlierFileSource> sources;
    // The region choice went to the current folder; the file there may belong to anything
    // else the user runs from that folder, so it stays.
    if (!currentFolder.empty()) sources.push_back({currentFolder, {"sp.bi"}, false});
    std::error_code ec;
    if (!programFolder.empty() && !std::filesystem::equivalent(programFolder, folder, ec) &&
        folderWritable(programFolder))
        sources.push_back({programFolder, {"tovasker.ini", "sp.bi", "brevornproxy.txt"}, true});
    return sources;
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
