/*
 * Loads a file as raw bytes and hands writes to the platform helper with owner-only access.
 */
#include "engine/safe_file.h"

#include "platform/file_replace.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace norvela {

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses keep this from being read as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    // An empty file gives an empty string, not nullopt.
    return text;
}

bool writeFileAtomically(const std::string& path, const std::string& content) {
    return platform::replaceFileContent(path, content, platform::FileAccess::OwnerOnly);
}

}  // namespace norvela
