// Freed memory goes back to the system when asked.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NORVELA_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NORVELA_OWN_ALLOCATOR 1
#endif
#endif

namespace {

long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(ReleaseFreedMemory, PagesFreedOnAnotherThreadGoBack) {
#ifdef NORVELA_OWN_ALLOCATOR
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
#endif
    // A burst of small blocks on a thread of its own, as the start-up's readers do; a few
    // survive (as a parsed result does), so the freed ones between them cannot go back by
    // themselves when they are freed.
    std::vector<std::unique_ptr<char[]>> survivors;
    std::thread burst([&survivors] {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int i = 0; i < 64 * 1024; ++i) {
            blocks.emplace_back(new char[1000]);
            std::fill_n(blocks.back().get(), 1000, static_cast<char>(i));
        }
        for (size_t i = 0; i < blocks.size(); i += 64) survivors.push_back(std::move(blocks[i]));
    });
    burst.join();
    const long before = residentKb();
    norvela::platform::releaseFreedMemory();
    const long after = residentKb();
    ASSERT_GT(before, 0);
    // About 64 MB were touched, 1 MB of it lives on: most of the rest leaves.
    EXPECT_LT(after, before - 32 * 1024) << before << " kB before, " << after << " kB after";
}

}  // namespace
