// The Remote Access side under Wine, whose RAS calls are stubs: the flow through the
// seam must end (no hang) and report the way the dialer reports; ProhibitIpsec lands
// in the (Wine prefix's) registry.
#include "vpn/win32/ras_vpn_system.h"

#include "vpn/vpn_connection.h"
#include "vpn/vpn_dialer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace norvela::vpn {
namespace {

using namespace std::chrono_literals;

struct Seen {
    std::mutex lock;
    std::vector<unsigned> messages;
    std::vector<std::string> errorLines;
    DialEnv env() {
        DialEnv e;
        e.send = [this](unsigned m) { std::lock_guard g(lock); messages.push_back(m); };
        e.appendErrorLine = [this](const std::string& l) { std::lock_guard g(lock); errorLines.push_back(l); };
        e.dialTimeout = 2s;
        e.hangUpPause = 10ms;
        return e;
    }
};

TEST(RasUnderWine, DialEndsAndReportsTheWayTheDialerDoes) {
    RasVpnSystem ras;
    Seen seen;
    VpnDialer dialer = createDialer("tovasker_connect", "127.0.1.1", "demo_vip", SecretAnsi(std::string_view("Nv-vip-2026")), VpnProtocol::L2tp);
    auto run = std::async(std::launch::async, [&] { dial(ras, dialer, seen.env()); });
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the dial thread must end";
    EXPECT_TRUE(dialer.params.password.empty());
    std::lock_guard g(seen.lock);
    // Either the entry could not be written (recorded, nothing sent) or the attempt failed.
    if (seen.messages.empty()) {
        ASSERT_FALSE(seen.errorLines.empty());
    } else {
        EXPECT_NE(seen.messages.back(), kMsgConnectSuccess);
    }
}

TEST(RasUnderWine, HangUpWithoutADialStillReportsDisconnected) {
    RasVpnSystem ras;
    Seen seen;
    hangUp(ras, 0, seen.env());
    ASSERT_FALSE(seen.messages.empty());
    EXPECT_EQ(seen.messages.back(), kMsgDisconnected);
}

TEST(RasUnderWine, ProhibitIpsecIsWritten) {
    prohibitIpsec();
    DWORD value = 0, size = sizeof value, type = 0;
    const LONG r = RegGetValueW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Services\\Rasman\\Parameters",
                                L"ProhibitIpsec", RRF_RT_REG_DWORD, &type, &value, &size);
    if (r != ERROR_SUCCESS) GTEST_SKIP() << "no right to write HKEY_LOCAL_MACHINE here (" << r << ")";
    EXPECT_EQ(value, 1u);
}

}  // namespace
}  // namespace norvela::vpn
