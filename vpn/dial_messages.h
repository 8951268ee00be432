// The window messages the dial and the hang-up send (all sent: the sender waits). Their
// one definition; the window's table (ui/main/window_messages.h) names them from here.
#pragma once

namespace norvela::vpn {

inline constexpr unsigned kMsgConnectBack = 3027;     // show the status text (a std::u16string lent with sendRef, or none)
inline constexpr unsigned kMsgConnectSuccess = 2124;  // connected
inline constexpr unsigned kMsgConnectFailed = 2125;   // the attempt failed
inline constexpr unsigned kMsgDisconnected = 2034;    // the hang-up finished

}  // namespace norvela::vpn
