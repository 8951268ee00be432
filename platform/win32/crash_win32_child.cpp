// A Windows program that installs the crash handler and then faults, for the Wine test
// of the dump file. Argument: the folder the dump goes to.
#include "platform/crash_dump.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2 || !norvela::platform::installCrashHandler(argv[1], "DumpDemo_v1.0")) return 2;
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
}
