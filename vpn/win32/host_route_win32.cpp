// Windows host route: the gateway from "route print 0.0.0.0", then "route add".
#include "vpn/host_route.h"

#include "platform/process_runner.h"

namespace norvela::vpn {

void pinHostRoute(const std::string& address) {
    if (isLoopbackAddress(address)) return;
    const platform::CapturedRun run = platform::runAndCapture({"route", "print", "0.0.0.0"});
    const std::string gateway = gatewayFromRoutePrint(run.output);
    if (gateway.empty()) return;  // no default route: nothing to pin to
    // Not persistent: it lasts until the system restarts. Not waited for.
    platform::runHidden({"route", "add", address, gateway});
}

}  // namespace norvela::vpn
