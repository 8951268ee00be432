// A Windows program for the inheritance tests: writes one byte to each handle named on its
// command line (hexadecimal values, as its parent had them) and exits with a bit set for
// each write that went through, so only a handle it really inherited takes the byte.
#include <windows.h>

#include <cstdint>
#include <cstdlib>

int main(int argc, char** argv) {
    int wrote = 0;
    for (int i = 1; i < argc && i < 16; ++i) {
        const auto value = static_cast<std::uintptr_t>(std::strtoull(argv[i], nullptr, 16));
        DWORD n = 0;
        if (value && WriteFile(reinterpret_cast<HANDLE>(value), "x", 1, &n, nullptr) && n == 1) wrote |= 1 << (i - 1);
    }
    return wrote;
}
