// The hand-over file "update.ini" that the client writes for the updater: what to show and
// which package to fetch, with the package's signed facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norvela::updater {

struct UpdateManifest {
    std::string title;        // "title"
    std::string content;      // "content": what is new
    std::string downloadUrl;  // "download_exe"
    std::string version;      // "version": the signed version of the package
    std::uint64_t size = 0;   // "size": bytes
    std::string sha256;       // "sha256": 64 lower-case hex digits
    std::string signature;    // "signature": Ed25519 over the signed text, hex
};

// Reads the file (UTF-8 JSON). Nothing when it is missing or not a JSON object; the error
// says which. Missing fields stay empty: the checks before installing refuse them.
std::optional<UpdateManifest> readUpdateManifest(const std::string& path, std::string* error);

// The version of the program installed in the folder: its "norvela.version" file, else the
// version this program was built as.
std::string installedVersion(const std::string& programFolder);
inline constexpr char kVersionFileName[] = "norvela.version";

}  // namespace norvela::updater
