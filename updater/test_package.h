// Test helpers: program folders as maps of relative path to content, and update packages
// written with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace norvela::updater::test {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative path -> content ("<dir>" for a folder)

inline void writeTree(const fs::path& root, const Tree& tree) {
    for (const auto& [name, content] : tree) {
        // A file whose content is exactly "<dir>" can't be expressed in a Tree; that text makes a
        // folder instead, parents included. An empty content still makes an empty file.
        if (content == "<dir>") {
            fs::create_directories(root / name);
            continue;
        }
        // A stream doesn't create missing folders, so they come first. For a top-level name the
        // parent is root itself, which is how a fresh root comes to exist.
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name, std::ios::binary) << content;
    }
}

// Everything under root, hidden work folders included, so a leftover shows.
inline Tree readTree(const fs::path& root) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Generic form puts forward slashes in the keys, so they match those given to writeTree.
        const std::string rel = fs::relative(it->path(), root).generic_string();
        if (rel == ".norvela-update.lock") continue;  // the updaters' lock stays, empty
        if (it->is_directory()) {
            tree[rel] = "<dir>";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream s;
            // Inserting an empty file's buffer sets the fail bit of s, but str() still returns an
            // empty string, so empty files are recorded correctly.
            s << in.rdbuf();
            tree[rel] = s.str();
        }
    }
    return tree;
}

struct Member {
    std::string name;
    std::string content;
    int type = AE_IFREG;  // AE_IFREG, AE_IFDIR or AE_IFLNK (content = link target)
};

inline void writePackage(const fs::path& file, const std::vector<Member>& members) {
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    archive_write_open_filename(out, file.string().c_str());
    for (const Member& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, static_cast<unsigned>(m.type));
        archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0755);
        if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.content.c_str());
        // The tar header carries the length, so the size must be set before the header is written.
        // Folders and links have no data after it: a link's target travels in the header.
        archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.content.size()) : 0);
        archive_write_header(out, e);
        if (m.type == AE_IFREG) archive_write_data(out, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    // Closing writes the end of the archive and flushes the gzip stream; the package is complete
    // from here on.
    archive_write_close(out);
    archive_write_free(out);
}

// A missing file reads as an empty string, so a test can print a log that may not exist yet.
inline std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace norvela::updater::test
