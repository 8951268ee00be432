// The Linux host route for real, inside a user and network namespace made for this test:
// two default routes (metrics 100 and 600), the route goes through the one of metric 100.
#include "platform/process_runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace norvela::vpn {
namespace {

TEST(HostRouteNamespace, AddedThroughTheDefaultGatewayOfTheSmallestMetric) {
    const platform::CapturedRun probe =
        platform::runAndCapture({"unshare", "--user", "--map-root-user", "--net", "ip", "link", "add", "v0", "type",
                                 "veth", "peer", "name", "v1"});
    if (!probe.started || probe.exitCode != 0)
        GTEST_SKIP() << "no user and network namespaces with veth here: " << probe.output;

    const std::string net = "10.200." + std::to_string(20 + getpid() % 200);
    const std::string script = "ip link add v0 type veth peer name v1 && ip addr add " + net + ".2/24 dev v0 && "
                               "ip link set v0 up && ip link set v1 up && "
                               "ip route add default via " + net + ".1 metric 100 && "
                               "ip route add default via " + net + ".3 metric 600 && "
                               "exec \"$0\" 10.200.250.7 127.0.0.9";
    const platform::CapturedRun run = platform::runAndCapture(
        {"unshare", "--user", "--map-root-user", "--net", "sh", "-c", script, NORVELA_HOST_ROUTE_PROBE});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // 10.200.N.1 in the kernel's little-endian hex.
    char hex[9];
    std::snprintf(hex, sizeof hex, "0%X%02XC80A", 1, 20 + getpid() % 200);
    EXPECT_NE(run.output.find(std::string("gateway ") + hex), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("loopback-route none"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace norvela::vpn
