// Helper shared by the tests of several libraries: reading a whole file back.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace norvela::test {

// The file's bytes, or "" when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace norvela::test
