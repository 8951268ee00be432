// Windows machine facts: the raw version, processor and display-adapter values from
// which the device identifier's naming rules build their texts. Every failed call
// leaves its fact empty or marked missing.
#include "platform/system_facts.h"

#include <windows.h>

#include <string>

namespace norvela::platform {
namespace {

// Gathers raw facts about Windows, the processor and the display adapters into one WindowsFacts
// value. gatherSystemFacts fills it step by step through readVersion, readDisplayDevices and
// short-lived RegKey objects, then moves it into the result. The steps don't depend on each other,
// so a failed one leaves the rest intact. Separate flags record whether a key could be opened,
// which keeps a missing value distinct from a missing key. Text is taken over unit by unit, as
// wchar_t and char16_t are both 16 bits wide here.
std::u16string toU16(const wchar_t* text, size_t length) {
    return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

std::u16string toU16(const wchar_t* text) { return toU16(text, wcslen(text)); }

// Owns an open registry key, or null when opening failed, which callers test before they read
// values. Copying is deleted because two owners would close the same key twice.
class RegKey {
public:
    RegKey() = default;
    RegKey(HKEY parent, const wchar_t* path, REGSAM access) {
        if (RegOpenKeyExW(parent, path, 0, access, &m_key) != ERROR_SUCCESS) m_key = nullptr;
    }
    ~RegKey() {
        if (m_key) RegCloseKey(m_key);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    explicit operator bool() const { return m_key != nullptr; }
    HKEY get() const { return m_key; }

    // A text value of at most maxBytes bytes; nothing when missing, too long or not text.
    std::optional<std::u16string> text(const wchar_t* name, DWORD maxBytes) const {
        // One character more than is offered to the registry: 512 bytes give 512 / 2 + 1 = 257
        // characters.
        std::wstring buffer(maxBytes / sizeof(wchar_t) + 1, L'\0');
        DWORD type = 0;
        // Goes in as the limit and comes back as the bytes stored; a longer value makes the query
        // fail and so counts as missing.
        DWORD size = maxBytes;
        if (RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
            return std::nullopt;
        if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
        // The stored length may or may not include a terminator, so the string is cut to it and
        // trailing zeros are then removed.
        buffer.resize(size / sizeof(wchar_t));
        while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
        return toU16(buffer.c_str(), buffer.size());
    }

    std::optional<DWORD> number(const wchar_t* name) const {
        DWORD value = 0;
        DWORD type = 0;
        DWORD size = sizeof value;
        // The type is checked as well, since four bytes of another type would also fit into value.
        if (RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
            type != REG_DWORD)
            return std::nullopt;
        return value;
    }

private:
    HKEY m_key = nullptr;
};

// RtlGetVersion would see past the missing manifest entries; the identifier must match
// what earlier installs computed, so the compatibility-shimmed GetVersionExW is used.
void readVersion(WindowsFacts& f) {
    OSVERSIONINFOEXW ex{};
    // The size tells GetVersionExW which structure it was given; the extended one is tried first.
    ex.dwOSVersionInfoSize = sizeof ex;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&ex))) {
        f.extendedVersion = true;
        f.servicePackMajor = ex.wServicePackMajor;
        f.suiteMask = ex.wSuiteMask;
        f.productType = ex.wProductType;
    } else {
        f.extendedVersion = false;
        // Retries with the shorter structure in the same memory, whose leading fields have the
        // same layout, so the shared reads below serve both cases.
        ex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&ex))) {
            f.platformId = 0xFFFFFFFF;  // unknown platform: empty name
            return;
        }
    }
#pragma GCC diagnostic pop
    f.platformId = ex.dwPlatformId;
    f.majorVersion = ex.dwMajorVersion;
    f.minorVersion = ex.dwMinorVersion;
    f.buildNumber = ex.dwBuildNumber;
    f.csdVersion = toU16(ex.szCSDVersion);
}

// Looks for the first service in the Video group and records the devices listed under its Enum
// key. The list ends at the first device that can't be read or opened, so an unopened entry can
// only be the last one.
void readDisplayDevices(WindowsFacts& f) {
    RegKey services(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services", KEY_READ);
    RegKey enumKey(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum", KEY_READ);
    if (!services || !enumKey) {
        f.deviceKeysOpened = false;
        return;
    }
    f.deviceKeysOpened = true;
    for (DWORD index = 0;; ++index) {
        wchar_t name[513];
        // Set anew on each pass, because the call replaces it with the length of the name it
        // returned.
        DWORD nameLength = 512;
        const LONG rc = RegEnumKeyExW(services.get(), index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return;
        if (rc != ERROR_SUCCESS) continue;
        RegKey service(services.get(), name, KEY_READ);
        if (!service) continue;
        const auto group = service.text(L"Group", 512);
        // The comparison is exact, including case, and services without a group are passed over.
        if (!group || *group != u"Video") continue;
        f.videoServiceFound = true;
        RegKey serviceEnum(service.get(), L"Enum", KEY_READ);
        // A missing Enum key or Count gives 0: the service then counts as found, with no devices.
        const DWORD count = serviceEnum ? serviceEnum.number(L"Count").value_or(0) : 0;
        for (DWORD i = 0; i < count; ++i) {
            // The values are named by number, so a Count of 2 reads 0 and 1; each holds a device
            // path relative to the system's Enum key.
            const auto instance = serviceEnum.text(std::to_wstring(i).c_str(), 1024);
            WindowsDisplayDevice device;
            if (!instance) {
                // The unreadable device is still added, marked as not opened, so that the gap
                // shows in the result.
                device.opened = false;
                f.videoDevices.push_back(device);
                return;
            }
            RegKey deviceKey(enumKey.get(), reinterpret_cast<const wchar_t*>(instance->c_str()), KEY_READ);
            device.opened = static_cast<bool>(deviceKey);
            if (deviceKey) {
                device.friendlyName = deviceKey.text(L"FriendlyName", 1024);
                device.deviceDesc = deviceKey.text(L"DeviceDesc", 1024);
            }
            f.videoDevices.push_back(device);
            if (!device.opened) return;
        }
        // Ends the search with the first Video service, even if it listed no devices; later ones
        // are not looked at.
        return;
    }
}

}  // namespace

SystemFacts gatherSystemFacts() {
    WindowsFacts f;
    readVersion(f);
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    f.processorArchitecture = info.wProcessorArchitecture;
    f.processorType = info.dwProcessorType;
    // The metric is a number that is nonzero on Windows Server 2003 R2, hence the comparison
    // instead of a cast.
    f.serverR2 = GetSystemMetrics(SM_SERVERR2) != 0;
    {
        RegKey options(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", KEY_QUERY_VALUE);
        if (options) f.productTypeValue = options.text(L"ProductType", 512);
    }
    {
        RegKey hotfix(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009", KEY_QUERY_VALUE);
        // Only the key's presence counts; none of its values are read.
        f.hotfixQ246009 = static_cast<bool>(hotfix);
    }
    {
        // Full access as before: the program runs elevated, and a failed open must leave
        // the processor texts empty exactly as earlier installs computed them.
        RegKey cpu(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", KEY_ALL_ACCESS);
        // Recorded apart from the name, so an unopened key can be told from one that lacks the
        // value.
        f.processorKeyOpened = static_cast<bool>(cpu);
        if (cpu) f.processorNameString = cpu.text(L"ProcessorNameString", 4096);
    }
    readDisplayDevices(f);
    SystemFacts facts;
    facts.windows = std::move(f);
    return facts;
}

}  // namespace norvela::platform
