// A fuzz target's own scratch folder: on tmpfs when there is one (every save flushes to the
// disk), made once per process and removed at its end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace norvela::fuzz {

inline const std::string& scratchFolder(const char* prefix) {
    static const std::string dir = [prefix] {
        std::string shm = std::string("/dev/shm/") + prefix + "_XXXXXX";
        std::string tmp = std::string("/tmp/") + prefix + "_XXXXXX";
        const char* made = mkdtemp(shm.data());
        if (!made) made = mkdtemp(tmp.data());
        if (!made) std::abort();
        static std::string folder;
        folder = made;
        std::atexit([] { std::filesystem::remove_all(folder); });
        return folder;
    }();
    return dir;
}

}  // namespace norvela::fuzz
