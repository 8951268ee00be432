// The operating system's VPN operations that the dial, the hang-up and the entry
// provisioning use: one interface with a Windows (Remote Access Service), a Linux
// (NetworkManager) and a scripted fake implementation. The status texts, the window
// messages and the order of the steps live above it, in vpn_dialer.
#pragma once

#include "common/secret_text.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace norvela::vpn {

// ConnectMode as a number: "0" L2TP, "1" PPTP, "2" IKEv2.
enum class VpnProtocol : int { L2tp = 0, Pptp = 1, Ikev2 = 2 };

// The dial parameters (the Windows side lays them out as RASDIALPARAMSW). They move but
// are not copied: the password goes with one holder, which wipes it.
struct DialParams {
    std::u16string entryName;
    std::u16string phoneNumber;  // the server address
    std::u16string callbackNumber;
    std::u16string userName;
    SecretWide password;
    std::u16string domain;

    // Everything but the password (what is stored with the entry).
    DialParams withoutPassword() const {
        DialParams copy;
        copy.entryName = entryName;
        copy.phoneNumber = phoneNumber;
        copy.callbackNumber = callbackNumber;
        copy.userName = userName;
        copy.domain = domain;
        return copy;
    }
};

// What the entry is written from.
struct EntrySettings {
    std::u16string entryName;
    std::u16string server;
    VpnProtocol protocol = VpnProtocol::L2tp;
};

// The system's name of one dial; 0 before a dial started.
using ConnectionHandle = std::uintptr_t;

// Connection states as the Remote Access Service numbers them (RASCONNSTATE).
inline constexpr unsigned kStateConnected = 0x2000;     // 8192
inline constexpr unsigned kStateDisconnected = 0x2001;  // 8193
// Not a RAS state: the attempt failed, and `error` holds the system's reason even when
// that reason is 0 (NetworkManager's "unknown"), which RAS never reports as a failure.
inline constexpr unsigned kStateFailed = 0x2002;

// Called on a thread of the system's with each state of a dial; error is 0 or the
// system's error code of a failed attempt.
using StatusCallback = std::function<void(unsigned state, unsigned error)>;

class VpnSystem {
public:
    virtual ~VpnSystem() = default;

    // Plain words for the status line when this system cannot dial the protocol at all
    // (no VPN service, no plug-in for it); nothing when it can.
    virtual std::optional<std::u16string> unavailableReason(VpnProtocol) { return std::nullopt; }

    // Writes (or overwrites) the entry. 0 on success, else the system's error code.
    virtual unsigned writeEntry(const EntrySettings& settings) = 0;
    // Stores the dial parameters with the entry, the password left out.
    virtual unsigned writeDialParams(const DialParams& params) = 0;
    // Starts an asynchronous dial; sets handle as soon as the system names the dial
    // (also when it fails). An implementation keeps its own copy of the password only
    // until the system has taken it, and wipes it then.
    virtual unsigned dial(const DialParams& params, StatusCallback callback, ConnectionHandle& handle) = 0;
    // Calls onDisconnected once when the connection has ended (at once when it already
    // has). 0 when the notice was registered.
    virtual unsigned notifyDisconnection(ConnectionHandle handle, std::function<void()> onDisconnected) = 0;
    virtual unsigned hangUp(ConnectionHandle handle) = 0;
    virtual std::u16string errorText(unsigned code) = 0;
    virtual unsigned deleteEntry(const std::u16string& entryName) = 0;
};

}  // namespace norvela::vpn
