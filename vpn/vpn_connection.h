// The connect and hang-up workers of the connection controller, wired to the client
// state and the message bus, and the one VPN system of the process.
#pragma once

#include "vpn/vpn_dialer.h"

#include <chrono>
#include <memory>
#include <string>

namespace norvela::vpn {

// The system this process dials with (NetworkManager on Linux, the Remote Access
// Service on Windows), created on first use; tests put a fake in.
std::shared_ptr<VpnSystem> systemVpn();
void setSystemVpn(std::shared_ptr<VpnSystem> system);
// The system's own implementation (defined per system).
std::shared_ptr<VpnSystem> makePlatformVpnSystem();

// Waits of the dial and the hang-up; tests shorten them.
struct DialTimings {
    std::chrono::milliseconds dialTimeout{15000};
    std::chrono::milliseconds hangUpPause{1000};
};
void setDialTimings(DialTimings timings);

// DialEnv on the client state (status text, error lines, dialer copy) and the bus.
DialEnv clientDialEnv();

struct ConnectRequest {
    std::string server;  // ANSI texts
    std::string user;
    SecretAnsi password;  // wiped once the dial has handed it over
    std::string connectMode;
};

// The connect thread: checks the texts, creates the dialer, copies it (without its
// password) into the client state and dials. Returns at once; the thread lives until
// the dial returns. A mode other than "0", "1", "2" ends it without doing anything.
// One at a time: false (and nothing started) while another connect thread lives, that is
// from its start until its dial failed or its connection ended.
bool startConnectThread(ConnectRequest request);
bool connectInProgress();
// The same on the calling thread (the connect thread's body).
void runConnect(ConnectRequest request);

// The hang-up worker: hangs up the handle in the client state and sends 2034.
void startHangUpThread();

// Lets L2TP go without IPsec (Windows: the Remote Access service's ProhibitIpsec value;
// Linux: every profile says so itself). Failures are ignored. Once, at window creation.
void prohibitIpsec();

}  // namespace norvela::vpn
