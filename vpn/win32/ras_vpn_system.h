// The Windows VPN system: the Remote Access Service.
#pragma once

#include "vpn/vpn_system.h"

namespace norvela::vpn {

// Maps the VpnSystem operations to the Remote Access Service and has no fields of its own: a
// connection is known only by the handle that dial gives out and that notifyDisconnection and
// hangUp take back.
class RasVpnSystem : public VpnSystem {
public:
    unsigned writeEntry(const EntrySettings& settings) override;
    unsigned writeDialParams(const DialParams& params) override;
    unsigned dial(const DialParams& params, StatusCallback callback, ConnectionHandle& handle) override;
    unsigned notifyDisconnection(ConnectionHandle handle, std::function<void()> onDisconnected) override;
    unsigned hangUp(ConnectionHandle handle) override;
    std::u16string errorText(unsigned code) override;
    unsigned deleteEntry(const std::u16string& entryName) override;
};

}  // namespace norvela::vpn
