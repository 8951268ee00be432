// The Linux VPN system: NetworkManager over D-Bus, the way Linux desktops dial VPNs.
// The entry is a connection profile named like the entry, written before every dial;
// the password is a not-saved secret that our own secret agent hands over when
// NetworkManager asks for it, so it is never stored.
#pragma once

#include "vpn/vpn_system.h"

#include <QString>

#include <memory>

namespace norvela::vpn {

class NmVpnSystem : public VpnSystem {
public:
    // busAddress empty: the system bus. pluginDir: where NetworkManager's VPN plug-ins
    // describe themselves ("*.name" files).
    explicit NmVpnSystem(QString busAddress = {}, QString pluginDir = QStringLiteral("/usr/lib/NetworkManager/VPN"));
    ~NmVpnSystem() override;

    std::optional<std::u16string> unavailableReason(VpnProtocol protocol) override;
    unsigned writeEntry(const EntrySettings& settings) override;
    unsigned writeDialParams(const DialParams& params) override;
    unsigned dial(const DialParams& params, StatusCallback callback, ConnectionHandle& handle) override;
    unsigned notifyDisconnection(ConnectionHandle handle, std::function<void()> onDisconnected) override;
    unsigned hangUp(ConnectionHandle handle) override;
    std::u16string errorText(unsigned code) override;
    unsigned deleteEntry(const std::u16string& entryName) override;

    // NetworkManager's VPN service name of a protocol.
    static QString serviceType(VpnProtocol protocol);

    // Our own error numbers, above NetworkManager's state reasons.
    static constexpr unsigned kNoSuchConnection = 1000;
    static constexpr unsigned kRequestRefused = 1001;
    static constexpr unsigned kEntryInvalid = 1002;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace norvela::vpn
