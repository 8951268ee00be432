// Self-pipe for SIGTERM and SIGINT: the handler only writes one byte.
#include "platform/termination_signal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace norvela::platform {
namespace {

int g_pipe[2] = {-1, -1};

void onTerminate(int sig) {
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    (void)!write(g_pipe[1], &byte, 1);  // a full pipe already holds a pending request
    errno = saved;
}

}  // namespace

int terminationRequestFd() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            g_pipe[0] = g_pipe[1] = -1;
            return;
        }
        struct sigaction sa{};
        sa.sa_handler = onTerminate;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    });
    return g_pipe[0];
}

int takeTerminationRequests() {
    if (g_pipe[0] < 0) return 0;
    int taken = 0;
    char drain[64];
    ssize_t n;
    while ((n = read(g_pipe[0], drain, sizeof drain)) > 0) taken += static_cast<int>(n);
    return taken;
}

}  // namespace norvela::platform
