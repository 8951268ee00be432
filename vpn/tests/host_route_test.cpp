// The route-table parsers of the host route, on transcribed samples of the systems'
// own formats.
#include "vpn/host_route.h"

#include <gtest/gtest.h>

namespace norvela::vpn {
namespace {

// "route print 0.0.0.0" of a Windows machine on a home router and a VPN.
constexpr char kTwoDefaultRoutes[] =
    "===========================================================================\r\n"
    "Interface List\r\n"
    " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection\r\n"
    " 31...........................tovasker_connect\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0         On-link       10.200.7.9    281\r\n"
    "          0.0.0.0          0.0.0.0     10.200.1.1     10.200.1.23     25\r\n"
    "===========================================================================\r\n"
    "Persistent Routes:\r\n"
    "  None\r\n";

// The samples mix CRLF and LF line ends, so both must parse. An empty result stands for no usable
// default route.
TEST(RoutePrint, PicksTheDefaultRouteOfTheSmallestMetric) {
    struct Case {
        const char* name;
        std::string output;
        std::string gateway;
    };
    // In the first sample the metric 281 row precedes the 25 one, so taking the first match would
    // fail. In the third, a text comparison would put 100 before 9 and choose 10.200.1.1.
    const std::vector<Case> cases = {
        {"metrics 25 and 281", kTwoDefaultRoutes, "10.200.1.1"},
        {"On-link wins: the interface address serves",
         "Network Destination Netmask Gateway Interface Metric\n"
         "          0.0.0.0          0.0.0.0         On-link       10.200.7.9     5\n"
         "          0.0.0.0          0.0.0.0     10.200.1.1     10.200.1.23     25\n",
         "10.200.7.9"},
        {"compared as numbers, not as texts",
         "          0.0.0.0          0.0.0.0     10.200.1.1     10.200.1.23     100\n"
         "          0.0.0.0          0.0.0.0     10.200.2.1     10.200.2.23     9\n",
         "10.200.2.1"},
        {"9999999 and more never chosen",
         "          0.0.0.0          0.0.0.0     10.200.1.1     10.200.1.23     9999999\n", ""},
        {"no default route", "Active Routes:\r\n  None\r\n", ""},
        {"empty output", "", ""},
    };
    for (const Case& c : cases) {
        // Names the failing sample in the report; EXPECT_EQ lets the remaining ones still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gatewayFromRoutePrint(c.output), c.gateway);
    }
}

TEST(ProcNetRoute, DefaultGatewayOfTheSmallestMetric) {
    // Addresses are little-endian hex: 0102C80A reads backwards as 0A C8 02 01, or 10.200.2.1. The
    // tun0 row has the smallest metric, 50, but a zero gateway, so it must be passed over; the
    // 0002C80A row is a subnet route, not a default one. That leaves 100 against 600.
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t00000000\t0101C80A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0102C80A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0002C80A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "tun0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n";
    EXPECT_EQ(gatewayFromProcNetRoute(table), "10.200.2.1");
    EXPECT_EQ(gatewayFromProcNetRoute("Iface\tDestination\tGateway\n"), "");
    // The second line has enough columns, but its destination is a word, so neither line may yield
    // a gateway.
    EXPECT_EQ(gatewayFromProcNetRoute("garbage\nmore garbage 1 2 3 4 5 6 7 8\n"), "");
}

TEST(HostRoute, LoopbackAddresses) {
    EXPECT_TRUE(isLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(isLoopbackAddress("127.200.3.4"));
    EXPECT_FALSE(isLoopbackAddress("10.200.1.1"));
    // With the dots ignored this begins with 127 too, yet its first octet is 1.
    EXPECT_FALSE(isLoopbackAddress("1.27.0.0"));
}

}  // namespace
}  // namespace norvela::vpn
