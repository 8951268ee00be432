// Runs inside a network namespace that host_route_namespace_test made: pins a host route
// for the address given, then waits for it to appear in the namespace's route table and
// prints its gateway. A loopback address given second must add nothing.
#include "vpn/host_route.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// /proc/net/route's form of a dotted address (little-endian hex).
std::string kernelHex(const std::string& dotted) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", d, c, b, a);
    return hex;
}

std::string hostRouteGateway(const std::string& dotted) {
    std::ifstream file("/proc/net/route");
    std::string line;
    std::getline(file, line);
    while (std::getline(file, line)) {
        std::istringstream in(line);
        std::string iface, dest, gw, flags, ref, use, metric, mask;
        in >> iface >> dest >> gw >> flags >> ref >> use >> metric >> mask;
        if (dest == kernelHex(dotted) && mask == "FFFFFFFF") return gw;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    norvela::vpn::pinHostRoute(argv[1]);
    norvela::vpn::pinHostRoute(argv[2]);
    // "ip route add" runs without being waited for.
    for (int i = 0; i < 1000; ++i) {
        const std::string gw = hostRouteGateway(argv[1]);
        if (!gw.empty()) {
            std::printf("gateway %s loopback-route %s\n", gw.c_str(), hostRouteGateway(argv[2]).empty() ? "none" : "added");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("no host route\n");
    return 1;
}
