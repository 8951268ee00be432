// Unpacking an update package into the staging folder. Kept apart from the swap and its
// recovery, which the client links: only the updater needs libarchive.
#include "updater/program_replace.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace norvela::updater {
namespace {

// A package larger than this when unpacked is refused before it fills the disk.
constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;

// Backslash and colon are refused because they separate folders and drives on Windows. Only a
// whole part counts as a parent step: "a/../b" is refused although it stays inside, "a..b" passes.
bool safeMemberName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find(':') != std::string::npos)
        return false;
    std::istringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/'))
        if (part == "..") return false;
    return true;
}

}  // namespace

// Reads the archive once, front to back, and writes members as their headers come up. An error
// returns at once and leaves the files written so far, so the staging folder has to be removed
// before another try. entries is filled only on success.
UnpackResult unpackPackage(const std::string& archivePath, const std::string& stagingFolder,
                           const std::function<void(std::uint64_t)>& progress) {
    UnpackResult result;
    std::error_code ec;
    if (fs::exists(stagingFolder, ec) || !fs::create_directories(stagingFolder, ec)) {
        result.error = "cannot create the staging folder " + stagingFolder;
        return result;
    }
    std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(in.get());
    archive_read_support_filter_xz(in.get());
    archive_read_support_filter_none(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_gnutar(in.get());
    if (archive_read_open_filename(in.get(), archivePath.c_str(), 65536) != ARCHIVE_OK) {
        result.error = std::string("cannot open the package: ") + archive_error_string(in.get());
        return result;
    }
    std::uint64_t written = 0;
    std::vector<std::string> entries;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
        // "./tovasker/" becomes "tovasker", and a lone "./" becomes empty and is skipped. Without
        // this the top name would be ".", which isUserFileName accepts, and the member would be
        // left out.
        std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        while (name.rfind("./", 0) == 0) name.erase(0, 2);
        while (!name.empty() && name.back() == '/') name.pop_back();
        if (name.empty() || name == ".") continue;
        const mode_t type = archive_entry_filetype(entry);
        // A link unpacked earlier could lead a later member out of the staging folder. A hard link
        // can carry the type of a regular file, so it is asked for separately.
        if (!safeMemberName(name) || (type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry)) {
            result.error = "the package holds an entry that is not allowed: " + name;
            return result;
        }
        const std::string top = name.substr(0, name.find('/'));
        // The top name alone decides: "update.ini" is left out, "tovasker/update.ini" is unpacked.
        if (isUserFileName(top)) {
            archive_read_data_skip(in.get());
            continue;
        }
        // The swap moves a top name as a whole, so one shared by many members is listed once, in
        // order of first appearance.
        if (std::find(entries.begin(), entries.end(), top) == entries.end()) entries.push_back(top);
        const fs::path target = fs::path(stagingFolder) / name;
        if (type == AE_IFDIR) {
            fs::create_directories(target, ec);
            if (ec) {
                result.error = "cannot create " + target.string();
                return result;
            }
            continue;
        }
        // An archive need not list a folder before its files. A failure here shows when the file
        // is opened.
        fs::create_directories(target.parent_path(), ec);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) {
            result.error = "cannot write " + target.string();
            return result;
        }
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = ARCHIVE_OK;
        while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            // Summed over the whole package and checked before the write, so the block that
            // crosses the limit is not written.
            written += size;
            if (written > kMaxUnpackedBytes) {
                result.error = "the package unpacks to more than the allowed size";
                return result;
            }
            // Sparse files come without their holes, so the block's own offset sets the position.
            out.seekp(offset);
            out.write(static_cast<const char*>(block), static_cast<std::streamsize>(size));
            if (progress) progress(written);
        }
        // Anything but the end of the member's data, even a warning, refuses the package.
        if (r != ARCHIVE_EOF) {
            result.error = std::string("the package is damaged: ") + archive_error_string(in.get());
            return result;
        }
        // A stream error stays set, so one check after the flush covers all blocks of this file.
        out.flush();
        if (!out) {
            result.error = "cannot write " + target.string();
            return result;
        }
        out.close();
        // Programs keep their execute bits; nothing else (no set-id bits) is taken over.
        const auto mode = static_cast<fs::perms>(archive_entry_perm(entry) & 0755) | fs::perms::owner_read |
                          fs::perms::owner_write;
        // For example 04777 becomes 0755, and 0444 becomes 0644 so that the owner can replace the
        // file later.
        fs::permissions(target, mode, fs::perm_options::replace, ec);
    }
    if (status != ARCHIVE_EOF) {
        result.error = std::string("the package is damaged: ") + archive_error_string(in.get());
        return result;
    }
    // A package with nothing but user files ends here too, since those were skipped.
    if (entries.empty()) {
        result.error = "the package is empty";
        return result;
    }
    result.ok = true;
    result.entries = std::move(entries);
    return result;
}

}  // namespace norvela::updater
