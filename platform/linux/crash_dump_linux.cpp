// Linux crash dump: a text file with the signal, the faulting address, a backtrace of the
// crashing thread and the memory map. Everything the handler does is async-signal-safe:
// the path and the clock offset are prepared at installation, digits are formatted by
// hand, files are copied with open/read/write.
#include "platform/crash_dump.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace norvela::platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kAltStackSize = 64 * 1024;

char g_pathHead[kPathMax];         // "<folder>/<prefix>-", ready at installation
std::size_t g_pathHeadLen = 0;
long g_utcOffset = 0;              // seconds east of UTC, taken at installation
std::atomic<bool> g_inHandler{false};
alignas(16) char g_altStack[kAltStackSize];

// --- Small async-signal-safe writers ---

struct Out {
    int fd;
    void text(const char* s) { raw(s, std::strlen(s)); }
    void raw(const char* s, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd, s, n);
            if (w <= 0) return;
            s += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    void dec(long long v) {
        char buf[24];
        int i = sizeof buf;
        const bool neg = v < 0;
        unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            buf[--i] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (neg) buf[--i] = '-';
        raw(buf + i, sizeof buf - i);
    }
    void hex(std::uintptr_t v) {
        char buf[2 + 2 * sizeof v];
        int i = sizeof buf;
        do {
            buf[--i] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        buf[--i] = 'x';
        buf[--i] = '0';
        raw(buf + i, sizeof buf - i);
    }
};

void putDigits(char* at, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

struct Civil {
    int year, month, day, hour, minute, second;
};

// Days since 1970-01-01 to a calendar date (H. Hinnant's civil_from_days); localtime_r
// is not safe here because it takes the time-zone lock.
Civil civilFrom(long long secs) {
    long long days = secs / 86400;
    long long rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(rem / 3600),
            static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60)};
}

bool tracerAttached() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    std::size_t len = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf + len, sizeof buf - 1 - len);
        if (n <= 0) break;
        len += static_cast<std::size_t>(n);
        if (len == sizeof buf - 1) break;
    }
    ::close(fd);
    buf[len] = '\0';
    const char* p = std::strstr(buf, "TracerPid:");
    if (!p) return false;
    p += 10;
    while (*p == ' ' || *p == '\t') ++p;
    return *p >= '1' && *p <= '9';
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        default: return "?";
    }
}

void copyFile(Out& out, const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.raw(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

void writeDump(int sig, siginfo_t* info, void* context) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const Civil t = civilFrom(static_cast<long long>(now.tv_sec) + g_utcOffset);

    // "<head>YYYYMMDD-HHMMSS.dmp"
    char path[kPathMax];
    std::memcpy(path, g_pathHead, g_pathHeadLen);
    char* p = path + g_pathHeadLen;
    putDigits(p, t.year, 4);
    putDigits(p + 4, t.month, 2);
    putDigits(p + 6, t.day, 2);
    p[8] = '-';
    putDigits(p + 9, t.hour, 2);
    putDigits(p + 11, t.minute, 2);
    putDigits(p + 13, t.second, 2);
    std::memcpy(p + 15, ".dmp", 5);

    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    Out out{fd};
    out.text("Norvela crash dump\nsignal: ");
    out.dec(sig);
    out.text(" (");
    out.text(signalName(sig));
    out.text(")\ncode: ");
    out.dec(info ? info->si_code : 0);
    out.text("\nfault address: ");
    out.hex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
#if defined(__x86_64__)
    if (context) {
        out.text("\ninstruction pointer: ");
        out.hex(static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]));
    }
#else
    (void)context;
#endif
    out.text("\nprocess: ");
    out.dec(getpid());
    out.text("\nthread: ");
    out.dec(static_cast<long long>(syscall(SYS_gettid)));
    char stamp[] = "YYYY-MM-DD HH:MM:SS";
    putDigits(stamp, t.year, 4);
    putDigits(stamp + 5, t.month, 2);
    putDigits(stamp + 8, t.day, 2);
    putDigits(stamp + 11, t.hour, 2);
    putDigits(stamp + 14, t.minute, 2);
    putDigits(stamp + 17, t.second, 2);
    out.text("\nlocal time: ");
    out.text(stamp);
    out.text("\n\nbacktrace of the crashing thread:\n");
    void* frames[128];
    const int n = backtrace(frames, 128);
    backtrace_symbols_fd(frames, n, fd);
    out.text("\nmemory map:\n");
    copyFile(out, "/proc/self/maps");
    ::close(fd);
}

void onFatalSignal(int sig, siginfo_t* info, void* context) {
    // A second fault (another thread, or inside the dump itself) is not caught again.
    if (!g_inHandler.exchange(true) && !tracerAttached()) writeDump(sig, info, context);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // A fault signal comes back when the instruction runs again; abort and raised
    // signals need raising anew. Either way the process ends with the same signal.
    raise(sig);
}

}  // namespace

bool installCrashHandler(const std::string& folder, std::string_view prefix) {
    // Room for "/<prefix>-YYYYMMDD-HHMMSS.dmp" and the terminating zero.
    const std::size_t need = folder.size() + 1 + prefix.size() + 1 + 15 + 4 + 1;
    if (folder.empty() || need > kPathMax) return false;
    std::size_t len = 0;
    std::memcpy(g_pathHead, folder.data(), folder.size());
    len = folder.size();
    if (g_pathHead[len - 1] != '/') g_pathHead[len++] = '/';
    std::memcpy(g_pathHead + len, prefix.data(), prefix.size());
    len += prefix.size();
    g_pathHead[len++] = '-';
    g_pathHeadLen = len;

    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    g_utcOffset = tm.tm_gmtoff;

    // backtrace() loads its unwinder on first use, which may allocate: do it now.
    void* warm[4];
    backtrace(warm, 4);

    // A stack overflow leaves no stack to run the handler on.
    stack_t alt{};
    alt.ss_sp = g_altStack;
    alt.ss_size = sizeof g_altStack;
    sigaltstack(&alt, nullptr);

    struct sigaction sa{};
    sa.sa_sigaction = onFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    bool ok = true;
    for (int sig : kSignals) ok = sigaction(sig, &sa, nullptr) == 0 && ok;
    return ok;
}

}  // namespace norvela::platform
