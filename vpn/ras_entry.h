// Our own layout of the Remote Access Service's phonebook entry (RASENTRYW of Windows
// Vista and later, 5680 bytes) and of its dial parameters (RASDIALPARAMSW): the
// compilers' headers carry an older, shorter entry. Written with fixed-width types so
// the bytes can be built and checked on any system; the offsets are checked below.
#pragma once

#include "vpn/vpn_system.h"

#include <cstddef>
#include <cstdint>

namespace norvela::vpn::ras {

using Dword = std::uint32_t;
using Wchar = char16_t;

struct Ipv4Address {
    std::uint8_t a, b, c, d;
};
struct Ipv6Address {
    std::uint8_t bytes[16];
};
struct Guid {
    std::uint32_t data1;
    std::uint16_t data2, data3;
    std::uint8_t data4[8];
};

struct RasEntryW {
    Dword dwSize;
    Dword dwfOptions;
    Dword dwCountryID;
    Dword dwCountryCode;
    Wchar szAreaCode[10 + 1];
    Wchar szLocalPhoneNumber[128 + 1];
    Dword dwAlternateOffset;
    Ipv4Address ipaddr;
    Ipv4Address ipaddrDns;
    Ipv4Address ipaddrDnsAlt;
    Ipv4Address ipaddrWins;
    Ipv4Address ipaddrWinsAlt;
    Dword dwFrameSize;
    Dword dwfNetProtocols;
    Dword dwFramingProtocol;
    Wchar szScript[260];
    Wchar szAutodialDll[260];
    Wchar szAutodialFunc[260];
    Wchar szDeviceType[16 + 1];
    Wchar szDeviceName[128 + 1];
    Wchar szX25PadType[32 + 1];
    Wchar szX25Address[200 + 1];
    Wchar szX25Facilities[200 + 1];
    Wchar szX25UserData[200 + 1];
    Dword dwChannels;
    Dword dwReserved1;
    Dword dwReserved2;
    Dword dwSubEntries;
    Dword dwDialMode;
    Dword dwDialExtraPercent;
    Dword dwDialExtraSampleSeconds;
    Dword dwHangUpExtraPercent;
    Dword dwHangUpExtraSampleSeconds;
    Dword dwIdleDisconnectSeconds;
    Dword dwType;
    Dword dwEncryptionType;
    Dword dwCustomAuthKey;
    Guid guidId;
    Wchar szCustomDialDll[260];
    Dword dwVpnStrategy;
    Dword dwfOptions2;
    Dword dwfOptions3;
    Wchar szDnsSuffix[256];
    Dword dwTcpWindowSize;
    Wchar szPrerequisitePbk[260];
    Wchar szPrerequisiteEntry[256 + 1];
    Dword dwRedialCount;
    Dword dwRedialPause;
    Ipv6Address ipv6addrDns;
    Ipv6Address ipv6addrDnsAlt;
    Dword dwIPv4InterfaceMetric;
    Dword dwIPv6InterfaceMetric;
    Ipv6Address ipv6addr;
    Dword dwIPv6PrefixLength;
    Dword dwNetworkOutageTime;
};

inline constexpr std::size_t kEntrySize = 5680;
static_assert(sizeof(RasEntryW) == kEntrySize);
static_assert(offsetof(RasEntryW, szAreaCode) == 16);
static_assert(offsetof(RasEntryW, szLocalPhoneNumber) == 38);
static_assert(offsetof(RasEntryW, dwAlternateOffset) == 296);
static_assert(offsetof(RasEntryW, ipaddrWinsAlt) == 316);
static_assert(offsetof(RasEntryW, dwfNetProtocols) == 324);
static_assert(offsetof(RasEntryW, szScript) == 332);
static_assert(offsetof(RasEntryW, szDeviceType) == 1892);
static_assert(offsetof(RasEntryW, szDeviceName) == 1926);
static_assert(offsetof(RasEntryW, szX25PadType) == 2184);
static_assert(offsetof(RasEntryW, dwChannels) == 3456);
static_assert(offsetof(RasEntryW, dwHangUpExtraPercent) == 3484);
static_assert(offsetof(RasEntryW, dwType) == 3496);
static_assert(offsetof(RasEntryW, guidId) == 3508);
static_assert(offsetof(RasEntryW, dwVpnStrategy) == 4044);
static_assert(offsetof(RasEntryW, dwfOptions2) == 4048);
static_assert(offsetof(RasEntryW, szPrerequisiteEntry) == 5092);
static_assert(offsetof(RasEntryW, dwRedialCount) == 5608);
static_assert(offsetof(RasEntryW, dwRedialPause) == 5612);
static_assert(offsetof(RasEntryW, dwNetworkOutageTime) == 5676);

// RASDIALPARAMSW of Windows 7 and later. The pointer-sized members make it 2112 bytes
// in a 32-bit program (2128 in a 64-bit one).
struct RasDialParamsW {
    Dword dwSize;
    Wchar szEntryName[256 + 1];
    Wchar szPhoneNumber[128 + 1];
    Wchar szCallbackNumber[128 + 1];
    Wchar szUserName[256 + 1];
    Wchar szPassword[256 + 1];
    Wchar szDomain[15 + 1];
    Dword dwSubEntry;
    std::uintptr_t dwCallbackId;
    Dword dwIfIndex;
    Wchar* szEncPassword;
};
static_assert(offsetof(RasDialParamsW, szPassword) == 1548);
static_assert(offsetof(RasDialParamsW, dwSubEntry) == 2096);
static_assert(sizeof(void*) != 4 || sizeof(RasDialParamsW) == 2112);
static_assert(sizeof(void*) != 4 || offsetof(RasDialParamsW, dwIfIndex) == 2104);

inline constexpr Dword kOptions = 0x24000114;       // MS-CHAP v2, progress, lights, remote gateway, name servers
inline constexpr Dword kOptionsIkev2 = 0x04021110;  // progress, EAP, data encryption, lights, remote gateway
inline constexpr Dword kOptions2 = 0x16F;

// VPN strategy of a protocol: 3 L2TP only, 1 PPTP only, 7 IKEv2 only.
Dword vpnStrategy(VpnProtocol protocol);

// The entry of the settings, all other bytes zero. sizeReported is what the system
// answers to a size query; an answer larger than our layout (a newer system's entry)
// or none gives our own size, since the buffer handed over is ours.
RasEntryW buildEntry(const EntrySettings& settings, Dword sizeReported);

// Dial-parameter size by Windows version (major, minor), as the system expects it.
Dword dialParamsSize(Dword major, Dword minor);

// Dial parameters from ours (texts cut to their fields, always terminated).
RasDialParamsW buildDialParams(const DialParams& params, Dword size);

}  // namespace norvela::vpn::ras
