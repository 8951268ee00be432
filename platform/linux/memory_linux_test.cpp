// The pages of read-only file mappings that hold nothing of their own are let go; nothing
// else is, and reads still see what was there. The start-up heap's region for large pages.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// A line of /proc/self/smaps that starts a mapping ("start-end perms ..."), with its range.
bool mappingHeader(const std::string& line, unsigned long& start, unsigned long& end) {
    return std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(' ') > line.find('-');
}

long mappingResidentKb(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    while (std::getline(smaps, line)) {
        unsigned long start = 0, end = 0;
        if (mappingHeader(line, start, end)) {
            inside = start <= at && at < end;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            return std::stol(line.substr(4));
        }
    }
    return -1;
}

}  // namespace

// Mapped like the loader maps a library: read-only pages that are the file's own, and pages
// with a copy of their own (the relocated RELRO part) under read-only or writable protection.
struct MappedFile {
    enum Kind { FileOwnPages, CopiedPageReadOnly, CopiedPageWritable };
    const char* name;
    Kind kind;
    bool letGo;
};

class ReleaseMappedFiles : public ::testing::TestWithParam<MappedFile> {};

TEST_P(ReleaseMappedFiles, OnlyPagesTheFileHoldsAreLetGoAndReadsSeeWhatWasThere) {
    const MappedFile& c = GetParam();
    const std::string path = ::testing::TempDir() + "/release_test_" + std::to_string(::getpid()) + "_" + c.name;
    constexpr size_t kSize = 1 << 20;
    {
        std::ofstream out(path, std::ios::binary);
        const std::string block(kSize, 'g');
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    const int prot = c.kind == MappedFile::FileOwnPages ? PROT_READ : PROT_READ | PROT_WRITE;
    auto* p = static_cast<char*>(::mmap(nullptr, kSize, prot, MAP_PRIVATE, fd, 0));
    ::close(fd);
    ASSERT_NE(p, MAP_FAILED);
    volatile long sum = 0;
    for (size_t i = 0; i < kSize; i += 4096) sum = sum + p[i];
    if (c.kind != MappedFile::FileOwnPages) {
        p[12345] = 'R';  // as the loader writes a relocated pointer
        if (c.kind == MappedFile::CopiedPageReadOnly) {
            ASSERT_EQ(::mprotect(p, kSize, PROT_READ), 0);
        }
    }
    ASSERT_GE(mappingResidentKb(p), 1000);

    norvela::platform::releaseMappedFilePages();
    if (c.letGo) {
        EXPECT_LT(mappingResidentKb(p), 100);
    } else {
        EXPECT_GE(mappingResidentKb(p), 1000) << "a mapping with a page of its own is left alone";
    }
    // What the program reads afterwards is what was there before.
    EXPECT_EQ(p[12345], c.kind == MappedFile::FileOwnPages ? 'g' : 'R');
    EXPECT_EQ(p[kSize - 1], 'g');

    ::munmap(p, kSize);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReleaseMappedFiles,
                         ::testing::Values(MappedFile{"face.TTC", MappedFile::FileOwnPages, true},
                                           MappedFile{"library.so", MappedFile::FileOwnPages, true},
                                           MappedFile{"relro.so", MappedFile::CopiedPageReadOnly, false},
                                           MappedFile{"data.so", MappedFile::CopiedPageWritable, false}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The program's own code is let go as well, and it goes on running.
TEST(ReleaseFreedMemory, TheProgramsOwnCodeIsLetGoAndRunsOn) {
    EXPECT_GE(norvela::platform::releaseMappedFilePages(), 1);
    EXPECT_EQ(std::to_string(12345) + std::string(3, 'x'), "12345xxx");
}

namespace {

// Whether a mapping of the main heap is marked for large pages ("hg" in its VmFlags).
bool heapMarkedForLargePages() {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool heap = false;
    while (std::getline(smaps, line)) {
        unsigned long start = 0, end = 0;
        if (mappingHeader(line, start, end)) {
            heap = line.find("[heap]") != std::string::npos;
        } else if (heap && line.rfind("VmFlags:", 0) == 0 && line.find(" hg") != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool largePagesOnRequest() {
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(mode, text);
    return text.find("[never]") == std::string::npos && !text.empty();
}

}  // namespace

TEST(StartupHeap, TheHeapGrowsOnceIntoARegionForLargePagesAndTheFirstReleaseEndsIt) {
    if (::mallinfo2().arena == 0) GTEST_SKIP() << "the allocator (a sanitizer's) keeps no heap of glibc's";
    if (!largePagesOnRequest()) GTEST_SKIP() << "the system offers no large pages";
    EXPECT_FALSE(heapMarkedForLargePages());
    norvela::platform::prepareStartupHeap();
    EXPECT_TRUE(heapMarkedForLargePages());
    EXPECT_GE(::mallinfo2().keepcost, std::size_t(8) << 20);
    // Freeing a block at the top keeps the region: a trim keeps the pad.
    void* block = std::malloc(100 * 1024);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, 100 * 1024);
    std::free(block);
    EXPECT_GE(::mallinfo2().keepcost, std::size_t(8) << 20);
    // At rest the heap's free top goes back, and the region is left to small pages.
    norvela::platform::releaseFreedMemory();
    EXPECT_LT(::mallinfo2().keepcost, std::size_t(1) << 20);
    EXPECT_FALSE(heapMarkedForLargePages());
}
