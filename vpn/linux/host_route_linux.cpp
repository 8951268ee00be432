// Linux host route: the default gateway read from the kernel, the route added with
// iproute2 from an argument vector, and only by a process that may change routes.
#include "vpn/host_route.h"

#include "platform/platform.h"
#include "platform/process_runner.h"

#include <exception>
#include <fstream>
#include <sstream>
#include <string>

namespace norvela::vpn {

namespace {

constexpr int kCapNetAdmin = 12;

bool mayChangeRoutes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        try {
            const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
            return (caps >> kCapNetAdmin) & 1;
        } catch (const std::exception&) {
            return false;
        }
    }
    return false;
}

}  // namespace

void pinHostRoute(const std::string& address) {
    if (isLoopbackAddress(address)) return;
    if (!mayChangeRoutes()) {
        platform::debugOutput("host route for " + address + " skipped: no right to change routes\n");
        return;
    }
    std::ifstream file("/proc/net/route");
    std::stringstream table;
    table << file.rdbuf();
    const std::string gateway = gatewayFromProcNetRoute(table.str());
    if (gateway.empty()) {
        platform::debugOutput("host route for " + address + " skipped: no default gateway\n");
        return;
    }
    // Not waited for, as on the loader's thread it must not hold up the start.
    platform::runHidden({"ip", "route", "add", address + "/32", "via", gateway});
}

}  // namespace norvela::vpn
