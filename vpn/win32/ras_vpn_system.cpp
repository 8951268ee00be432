// The Windows VPN system: the Remote Access Service (rasapi32) with our own entry and
// dial-parameter layouts, and the ProhibitIpsec value L2TP without IPsec relies on.
#include "vpn/win32/ras_vpn_system.h"

#include "vpn/ras_entry.h"
#include "vpn/vpn_connection.h"

#include <windows.h>
#include <ras.h>

#include <mutex>
#include <thread>
#include <utility>

namespace norvela::vpn {

namespace {

// Carries out entry writing, dialling, disconnect notices and hang-up through RAS calls, whose
// numeric results go back to the caller as they are, 0 meaning success. A dial returns at once;
// its progress arrives later in onRasDial, which passes it to the callback stored by the latest
// dial. The end of a connection comes by a separate path, an event that a detached thread waits
// on. Stored callback and lock are process-wide, so all RasVpnSystem objects share them.
const wchar_t* wide(const std::u16string& s) {
    return reinterpret_cast<const wchar_t*>(s.c_str());
}

// RasDial's notifier type 0 carries no context: the callback of the latest dial is
// kept here, as the system calls it on a thread of its own.
std::mutex g_callbackLock;
StatusCallback g_callback;

VOID WINAPI onRasDial(UINT, RASCONNSTATE state, DWORD error) {
    StatusCallback callback;
    {
        // Only the copy is made under the lock. The callback runs after its release, so a callback
        // that itself starts a dial, which takes the same lock, cannot deadlock.
        std::lock_guard guard(g_callbackLock);
        callback = g_callback;
    }
    if (callback) callback(static_cast<unsigned>(state), error);
}

void wipeParams(ras::RasDialParamsW& p) {
    SecureZeroMemory(p.szPassword, sizeof p.szPassword);
}

ras::Dword windowsDialParamsSize() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The structure's size tells RAS which layout it is given, so it follows the Windows version;
    // if the version query fails, the full structure size is used.
    if (!GetVersionExW(&info)) return sizeof(ras::RasDialParamsW);
#pragma GCC diagnostic pop
    return ras::dialParamsSize(info.dwMajorVersion, info.dwMinorVersion);
}

}  // namespace

unsigned RasVpnSystem::writeEntry(const EntrySettings& settings) {
    DWORD reported = 0;
    // Called without a buffer, only to learn the entry size this system expects; reported stays 0
    // if the call leaves it untouched.
    RasGetEntryPropertiesW(nullptr, L"", nullptr, &reported, nullptr, nullptr);
    ras::RasEntryW entry = ras::buildEntry(settings, reported);
    return RasSetEntryPropertiesW(nullptr, wide(settings.entryName), reinterpret_cast<LPRASENTRYW>(&entry),
                                  static_cast<DWORD>(sizeof entry), nullptr, 0);
}

unsigned RasVpnSystem::writeDialParams(const DialParams& params) {
    ras::RasDialParamsW p = ras::buildDialParams(params.withoutPassword(), windowsDialParamsSize());
    // The dial hands the password over itself: nothing is left in the system's store.
    return RasSetEntryDialParamsW(nullptr, reinterpret_cast<LPRASDIALPARAMSW>(&p), TRUE);
}

unsigned RasVpnSystem::dial(const DialParams& params, StatusCallback callback, ConnectionHandle& handle) {
    ras::RasDialParamsW p = ras::buildDialParams(params, windowsDialParamsSize());
    {
        // Stored before RasDialW, since the first state can arrive on another thread before that
        // call returns.
        std::lock_guard guard(g_callbackLock);
        g_callback = std::move(callback);
    }
    HRASCONN connection = nullptr;
    const DWORD result = RasDialW(nullptr, nullptr, reinterpret_cast<LPRASDIALPARAMSW>(&p), 0,
                                  reinterpret_cast<LPVOID>(&onRasDial), &connection);
    wipeParams(p);
    // Handed out even when result is an error, so that a failed dial which got a connection can
    // still be hung up.
    handle = reinterpret_cast<ConnectionHandle>(connection);
    return result;
}

unsigned RasVpnSystem::notifyDisconnection(ConnectionHandle handle, std::function<void()> onDisconnected) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event) return GetLastError();
    const DWORD result =
        RasConnectionNotificationW(reinterpret_cast<HRASCONN>(handle), event, RASCN_Disconnection);
    if (result != 0) {
        CloseHandle(event);
        return result;
    }
    // From here the thread owns the event and closes it. It captures nothing of this object, but
    // onDisconnected may run much later and must keep what it uses alive.
    std::thread([event, onDisconnected = std::move(onDisconnected)] {
        WaitForSingleObject(event, INFINITE);
        CloseHandle(event);
        onDisconnected();
    }).detach();
    return 0;
}

unsigned RasVpnSystem::hangUp(ConnectionHandle handle) {
    return RasHangUpW(reinterpret_cast<HRASCONN>(handle));
}

std::u16string RasVpnSystem::errorText(unsigned code) {
    wchar_t text[256] = {};
    // 256 counts characters, not bytes; a failed lookup gives an empty text.
    if (RasGetErrorStringW(code, text, 256) != 0) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

unsigned RasVpnSystem::deleteEntry(const std::u16string& entryName) {
    return RasDeleteEntryW(nullptr, wide(entryName));
}

void prohibitIpsec() {
    HKEY key = nullptr;
    // Opens the key or creates it; without the right to write there, the function returns
    // silently.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Services\\Rasman\\Parameters", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    const DWORD one = 1;
    RegSetValueExW(key, L"ProhibitIpsec", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegCloseKey(key);
}

std::shared_ptr<VpnSystem> makePlatformVpnSystem() {
    return std::make_shared<RasVpnSystem>();
}

}  // namespace norvela::vpn
