// The host route that keeps the service's own address on the ordinary default gateway
// while a VPN holds the default route. The parsers are pure; pinHostRoute is per system.
#pragma once

#include <string>
#include <string_view>

namespace norvela::vpn {

// Gateway from the output of "route print 0.0.0.0" (Windows): of the default-route
// lines, the one with the smallest metric (below 9999999); when its gateway column is a
// word ("On-link") the interface address serves. Empty without a default route.
std::string gatewayFromRoutePrint(std::string_view output);

// Gateway from the kernel's IPv4 route table as /proc/net/route shows it: the default
// route (destination and mask 0) with the smallest metric that has a gateway.
std::string gatewayFromProcNetRoute(std::string_view table);

// Adds a host route for the IPv4 address through the default gateway (the start-up
// loader calls it when the service's base address is a bare IPv4 address). Never for a
// loopback address; on Linux only with the right to change routes, otherwise one log
// line and nothing else.
void pinHostRoute(const std::string& address);

// True for 127.0.0.0/8 written as a dotted address.
bool isLoopbackAddress(std::string_view address);

}  // namespace norvela::vpn
