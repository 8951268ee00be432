// The pages of mapped font files are let go; nothing else is, and reads still see the file.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

long mappingResidentKb(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    while (std::getline(smaps, line)) {
        unsigned long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(' ') > line.find('-')) {
            inside = start <= at && at < end;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

}  // namespace

TEST(ReleaseFreedMemory, FontFilePagesAreLetGoAndComeBackWhenRead) {
    const std::string dir = ::testing::TempDir();
    const std::string fontPath = dir + "/release_test_face.TTC";
    const std::string otherPath = dir + "/release_test_data.bin";
    constexpr size_t kSize = 1 << 20;
    for (const auto& path : {fontPath, otherPath}) {
        std::ofstream out(path, std::ios::binary);
        const std::string block(kSize, 'g');
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    auto mapWhole = [&](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0) << path;
        void* p = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        EXPECT_NE(p, MAP_FAILED);
        volatile long sum = 0;
        for (size_t i = 0; i < kSize; i += 4096) sum = sum + static_cast<const char*>(p)[i];
        return static_cast<const char*>(p);
    };
    const char* font = mapWhole(fontPath);
    const char* other = mapWhole(otherPath);
    ASSERT_GE(mappingResidentKb(font), 1000);

    EXPECT_GE(norvela::platform::releaseFontFilePages(), 1);
    EXPECT_LT(mappingResidentKb(font), 100);
    EXPECT_GE(mappingResidentKb(other), 1000) << "a mapping of another kind of file is left alone";
    // What the program reads afterwards is the file as it was.
    EXPECT_EQ(font[12345], 'g');
    EXPECT_EQ(font[kSize - 1], 'g');

    ::munmap(const_cast<char*>(font), kSize);
    ::munmap(const_cast<char*>(other), kSize);
    std::remove(fontPath.c_str());
    std::remove(otherPath.c_str());
}
