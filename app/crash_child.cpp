// Test helper: installs the client's crash handler with dumps going to the folder given
// as the first argument, then dies the way the second argument says.
#include "app/app_folder.h"
#include "app/crash_handler.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

volatile int g_zero = 0;
volatile int g_depthLimit = 1 << 30;  // never reached: the stack runs out first
// Not null, so the undefined-behaviour checker lets the store through to the real fault.
volatile std::uintptr_t g_badAddress = 16;

__attribute__((noinline)) int recurse(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (depth >= g_depthLimit) return pad[0];
    return recurse(depth + 1) + pad[0];
}

}  // namespace

// Exported (the program links with -rdynamic) so the dump's backtrace can name it.
extern "C" __attribute__((noinline)) void crashHereForTheBacktrace(const char* how) {
    if (std::strcmp(how, "segv") == 0) *reinterpret_cast<volatile int*>(g_badAddress) = 1;
    if (std::strcmp(how, "abort") == 0) std::abort();
    if (std::strcmp(how, "fpe") == 0) std::raise(SIGFPE);
    if (std::strcmp(how, "bus") == 0) std::raise(SIGBUS);
    if (std::strcmp(how, "ill") == 0) __builtin_trap();
    if (std::strcmp(how, "overflow") == 0) recurse(g_zero);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    norvela::setAppFolderForTests(argv[1]);
    if (!norvela::installCrashHandler()) return 3;
    crashHereForTheBacktrace(argv[2]);
    return 0;
}
