// Facts about the machine from which the device identifier is derived. Windows reports
// the raw values its naming rules work on; other systems report ready-made texts.
// Reading them never fails: whatever cannot be read is left empty or marked missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvela::platform {

// One device instance listed under the video service's Enum key.
struct WindowsDisplayDevice {
    bool opened = true;                         // the instance key could be opened
    std::optional<std::u16string> friendlyName;  // value FriendlyName, when it exists
    std::optional<std::u16string> deviceDesc;    // value DeviceDesc, when it exists
};

struct WindowsFacts {
    // Version query: OSVERSIONINFOEX when extendedVersion, else the plain structure.
    bool extendedVersion = true;
    std::uint32_t platformId = 2;
    std::uint32_t majorVersion = 0;
    std::uint32_t minorVersion = 0;
    std::uint32_t buildNumber = 0;
    std::u16string csdVersion;  // szCSDVersion
    std::uint16_t servicePackMajor = 0;
    std::uint16_t suiteMask = 0;
    std::uint8_t productType = 1;  // 1 workstation, 2 domain controller, 3 server
    std::uint16_t processorArchitecture = 0;  // GetSystemInfo of this (32-bit) process
    std::uint32_t processorType = 586;
    bool serverR2 = false;  // GetSystemMetrics(SM_SERVERR2) != 0
    // ProductOptions\ProductType, when it could be read (used without the extended fields).
    std::optional<std::u16string> productTypeValue;
    bool hotfixQ246009 = false;  // the NT 4 SP6 hotfix key exists
    // CentralProcessor\0
    bool processorKeyOpened = true;
    std::optional<std::u16string> processorNameString;  // ProcessorNameString as stored
    // Display adapters: both Services and Enum opened, and the first service of group
    // "Video" with its listed device instances in index order.
    bool deviceKeysOpened = true;
    bool videoServiceFound = false;
    std::vector<WindowsDisplayDevice> videoDevices;
};

// Texts of a system other than Windows, gathered from files every user may read.
struct PortableFacts {
    std::u16string osName;         // distribution name
    std::u16string cpuName;        // processor model name
    std::u16string cpuTypeText;    // from the machine architecture
    std::u16string displayText;    // display adapters' descriptions, joined without separator
};

struct SystemFacts {
    std::optional<WindowsFacts> windows;  // set on Windows
    PortableFacts portable;               // used when windows is not set
};

SystemFacts gatherSystemFacts();

}  // namespace norvela::platform
