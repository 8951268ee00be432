// The dialer above the system seam: the dial parameters of one attempt, the entry it
// writes, the dial with its status texts and window messages, and the hang-up. Plain
// standard C++ so the same code runs on every system and under the Windows tests; the
// client state and the message bus are reached through DialEnv (vpn_connection wires
// the real ones).
#pragma once

#include "vpn/dial_messages.h"
#include "vpn/vpn_system.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvela::vpn {

inline constexpr char16_t kEntryName[] = u"tovasker_connect";

struct VpnDialer {
    DialParams params;
    VpnProtocol protocol = VpnProtocol::L2tp;
    ConnectionHandle handle = 0;
};

// Clears everything and converts the four ANSI texts to UTF-16 (the password straight into
// its own secret buffer).
VpnDialer createDialer(std::string_view entryName, std::string_view server, std::string_view user,
                       const SecretAnsi& password, VpnProtocol protocol);

// The ANSI text as UTF-16, one character at a time into the secret buffer: no whole-text
// temporary of the conversion is left behind.
SecretWide secretAnsiToWide(std::string_view ansi);

// Overwrites the characters before dropping them, so the freed buffer keeps no password.
void wipe(std::u16string& text);

// "0" / "1" / "2" to a protocol; anything else means no entry and no dial.
std::optional<VpnProtocol> protocolFromMode(std::string_view connectMode);

// The status text of a connection state, or nothing for a state the table lacks.
// 8193 gives the empty text.
std::optional<std::u16string> statusTextForState(unsigned state);

// Where the dial and the hang-up report. Every member may be left empty.
struct DialEnv {
    // Writes the process-wide connection status text.
    std::function<void(const std::u16string& text)> setStatusText;
    // Sends a window message and waits for its handler.
    std::function<void(unsigned message)> send;
    std::function<void(const std::string& ansiLine)> appendErrorLine;
    // Standard output of the program (diagnostic lines).
    std::function<void(const std::string& line)> writeOutput;
    // The connection handle of the dial, for the hang-up (copied into the client state).
    std::function<void(ConnectionHandle handle)> handleChanged;
    // Ends left-over helper programs of the system's VPN ("openvpn.exe").
    std::function<void()> killVpnHelpers;
    std::chrono::milliseconds dialTimeout{15000};
    std::chrono::milliseconds hangUpPause{1000};
    std::chrono::milliseconds connectedPause{100};
};

// Provisions the entry, dials and returns when the attempt failed or the connection
// has ended. The password in dialer.params is wiped once the system has taken it.
void dial(VpnSystem& system, VpnDialer& dialer, const DialEnv& env);

// Hangs up handle (twice, keeping the second result), waits hangUpPause and sends 2034.
void hangUp(VpnSystem& system, ConnectionHandle handle, const DialEnv& env);

// "Error:N" followed by the system's text of N, as kept in the error lines.
std::string errorLine(VpnSystem& system, unsigned code);

}  // namespace norvela::vpn
