/*
 * Turns our entry settings and dial parameters into the byte layouts of the Remote Access Service.
 * Both builders zero a structure, set its size, fill the fields and return it by value, so no
 * state is shared. buildDialParams stores the size it is given unchecked; dialParamsSize computes
 * one.
 */
#include "vpn/ras_entry.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace norvela::vpn::ras {

namespace {

// N comes from the array itself, so the bound can't drift from the field. One unit is kept for the
// terminator: a 200-unit server text leaves 128 in the 129-unit szLocalPhoneNumber.
template <std::size_t N>
void copyText(Wchar (&field)[N], std::u16string_view text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::copy_n(text.data(), n, field);
    field[n] = 0;
}

}  // namespace

Dword vpnStrategy(VpnProtocol protocol) {
    switch (protocol) {
    case VpnProtocol::L2tp: return 3;
    case VpnProtocol::Pptp: return 1;
    case VpnProtocol::Ikev2: return 7;
    }
    return 0;
}

RasEntryW buildEntry(const EntrySettings& settings, Dword sizeReported) {
    RasEntryW e;
    std::memset(&e, 0, sizeof e);
    // Answers of 0 and 6000 both give 5680; a smaller one is kept as it is.
    e.dwSize = (sizeReported == 0 || sizeReported > kEntrySize) ? static_cast<Dword>(kEntrySize) : sizeReported;
    e.dwfOptions = settings.protocol == VpnProtocol::Ikev2 ? kOptionsIkev2 : kOptions;
    e.dwCountryID = 86;
    e.dwCountryCode = 86;
    copyText(e.szAreaCode, u" ");
    copyText(e.szLocalPhoneNumber, settings.server);
    e.dwfNetProtocols = 4;
    e.dwFramingProtocol = 1;
    copyText(e.szDeviceType, u"vpn");
    copyText(e.szDeviceName, u"RAS VPN Line 0");
    e.dwHangUpExtraPercent = 10;
    e.dwHangUpExtraSampleSeconds = 120;
    e.dwType = 2;
    e.dwVpnStrategy = vpnStrategy(settings.protocol);
    e.dwfOptions2 = kOptions2;
    e.dwRedialCount = 3;
    e.dwRedialPause = 60;
    return e;
}

Dword dialParamsSize(Dword major, Dword minor) {
    constexpr Dword beforeSubEntry = offsetof(RasDialParamsW, dwSubEntry);
    // Rounded up as a structure ending here would be: 2104 bytes in a 32-bit program, 2112 in a
    // 64-bit one.
    constexpr Dword beforeIfIndex = (offsetof(RasDialParamsW, dwIfIndex) + alignof(RasDialParamsW) - 1) /
                                    alignof(RasDialParamsW) * alignof(RasDialParamsW);
    if (major < 4 || (major == 4 && minor == 0)) return beforeSubEntry;
    if (major < 6 || (major == 6 && minor == 0)) return beforeIfIndex;
    return sizeof(RasDialParamsW);
}

RasDialParamsW buildDialParams(const DialParams& params, Dword size) {
    RasDialParamsW p;
    std::memset(&p, 0, sizeof p);
    p.dwSize = size;
    copyText(p.szEntryName, params.entryName);
    copyText(p.szPhoneNumber, params.phoneNumber);
    copyText(p.szCallbackNumber, params.callbackNumber);
    copyText(p.szUserName, params.userName);
    copyText(p.szPassword, params.password.view());
    copyText(p.szDomain, params.domain);
    return p;
}

}  // namespace norvela::vpn::ras
