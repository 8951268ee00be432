#include "common/scramble.h"

#include "common/base64.h"
#include "common/build_config.h"
#include "common/md5.h"

#include <chrono>
#include <mutex>
#include <random>

namespace norvela {
namespace {

constexpr size_t kPart = 13;

std::string xorWith(std::string_view a, std::string_view b) {
    std::string out(a.size(), '\0');
    for (size_t i = 0; i < a.size(); ++i)
        out[i] = static_cast<char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i % b.size()]));
    return out;
}

// Scrambled texts must differ between calls, so R comes from a seeded engine.
std::string randomPart() {
    static std::mutex lock;
    static std::mt19937 engine{std::random_device{}()};
    std::lock_guard guard(lock);
    std::string r(kPart, ' ');
    for (auto& c : r) c = static_cast<char>(32 + engine() % 90);
    return r;
}

std::string takeStamp() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return std::to_string(static_cast<long long>(secs) * 1000 + 600000);
}

}  // namespace

// A function-local static, so that scrambling from another file's static initialiser
// never sees an empty stamp; the global below still takes it when the process starts.
const std::string& startStamp() {
    static const std::string stamp = takeStamp();
    return stamp;
}

namespace {
[[maybe_unused]] const bool g_stampTaken = !startStamp().empty();
}  // namespace

std::string scrambleWith(std::string_view plain, std::string_view key, std::string_view stamp, std::string_view random) {
    // H is the 32-digit hex text of the digest; the XOR cycles over its characters.
    const std::string h = md5Hex(std::string(stamp) + std::string(random) + std::string(key));
    const std::string x1 = xorWith(base64Encode(plain), h);
    const std::string x2 = xorWith(stamp, random);
    const std::string x3 = xorWith(random, key);
    return base64Encode(x1 + x2 + x3);
}

std::string unscrambleWith(std::string_view scrambled, std::string_view key) {
    const std::string d = base64Decode(scrambled);
    if (d.size() < 2 * kPart) return {};
    const std::string r = xorWith(std::string_view(d).substr(d.size() - kPart), key);
    const std::string s = xorWith(std::string_view(d).substr(d.size() - 2 * kPart, kPart), r);
    const std::string h = md5Hex(s + r + std::string(key));
    return base64Decode(xorWith(std::string_view(d).substr(0, d.size() - 2 * kPart), h));
}

std::string scrambleText(std::string_view plain) {
    return scrambleWith(plain, build::kScrambleKey, startStamp(), randomPart());
}

std::string unscrambleText(std::string_view scrambled) { return unscrambleWith(scrambled, build::kScrambleKey); }

}  // namespace norvela
