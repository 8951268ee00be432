// Shell links through COM (IShellLinkW saved with IPersistFile) on the desktop and in the
// start menu's programs folder, and the uninstall values of "Programs and Features".
#include "platform/shortcuts.h"

#include "common/text_codec.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace norvela::platform {
namespace {

// Creates shell links in the requested folders, or on the desktop and in the start menu when none
// are given, and writes a program's uninstall values to the registry. createShortcuts holds COM
// open while saveLink builds and saves one link per folder. The registry part needs no COM. Both
// keep going after a single failed item and report the failure in their result, so false can mean
// that part of the work was done.
std::wstring wide(const std::string& utf8) {
    const std::u16string w = utf8ToWide(utf8);
    return std::wstring(w.begin(), w.end());
}

std::string knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::string out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path)) && path)
        out = wideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(path)));
    // Runs on failure too, as the shell asks for the pointer to be freed either way; null is
    // accepted.
    CoTaskMemFree(path);
    return out;
}

// COM for the calling thread for as long as the object lives; a thread that already has
// it in another mode keeps it (RPC_E_CHANGED_MODE), and shell links work there too.
class ComScope {
public:
    ComScope() : m_hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope() {
        // S_FALSE, returned when the thread already had COM in this mode, is a success and needs
        // its own CoUninitialize. RPC_E_CHANGED_MODE took no reference, so it must not be
        // balanced.
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }
    bool usable() const { return SUCCEEDED(m_hr) || m_hr == RPC_E_CHANGED_MODE; }

private:
    HRESULT m_hr;
};

// Owns one interface reference, received by passing the address of p to the creating call. Such
// objects must be gone before COM is closed, which holds because saveLink returns before the
// caller's ComScope ends.
template <typename T> struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
};

bool saveLink(const ShortcutSpec& spec, const std::string& file) {
    ComPtr<IShellLinkW> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link.p))))
        return false;
    link.p->SetPath(wide(spec.target).c_str());
    link.p->SetWorkingDirectory(wide(spec.workDir).c_str());
    link.p->SetDescription(wide(spec.name).c_str());
    // Without an icon of its own the link shows the first one in the target, index 0.
    link.p->SetIconLocation(wide(spec.icon.empty() ? spec.target : spec.icon).c_str(), 0);
    ComPtr<IPersistFile> persist;
    // The link object is asked for its file interface; both pointers are separate references and
    // each is released on its own.
    if (FAILED(link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p)))) return false;
    return SUCCEEDED(persist.p->Save(wide(file).c_str(), TRUE));
}

}  // namespace

std::string shortcutPath(const std::string& folder, const std::string& name) {
    return folder + "\\" + name + ".lnk";
}

bool createShortcuts(const ShortcutSpec& spec) {
    ComScope com;
    if (!com.usable()) return false;
    std::vector<std::string> folders = spec.folders;
    if (folders.empty()) {
        // A folder the shell can't name is left out, so one of the two is enough to go on.
        for (const std::string& f : {knownFolder(FOLDERID_Desktop), knownFolder(FOLDERID_Programs)})
            if (!f.empty()) folders.push_back(f);
    }
    if (folders.empty()) return false;
    bool ok = true;
    // A failed folder doesn't stop the others; links already saved stay in place.
    for (const std::string& folder : folders)
        if (!saveLink(spec, shortcutPath(folder, spec.name))) ok = false;
    return ok;
}

bool writeUninstallEntry(const std::string& key, const UninstallEntry& entry) {
    // A backslash would make the name a path of several keys, so only a single key directly below
    // Uninstall is accepted.
    if (key.empty() || key.find('\\') != std::string::npos) return false;
    const std::wstring path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + wide(key);
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &handle, nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    auto text = [&](const wchar_t* name, const std::string& value) {
        // The registry wants the size in bytes with the terminator: 1.1.0 has 5 characters, so (5
        // + 1) * 2 = 12 bytes are stored.
        const std::wstring w = wide(value);
        if (RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                           static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
            ok = false;
    };
    auto number = [&](const wchar_t* name, DWORD value) {
        if (RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
            ERROR_SUCCESS)
            ok = false;
    };
    text(L"DisplayName", entry.displayName);
    text(L"DisplayVersion", entry.displayVersion);
    text(L"Publisher", entry.publisher);
    text(L"InstallLocation", entry.installLocation);
    text(L"UninstallString", entry.uninstallString);
    text(L"DisplayIcon", entry.displayIcon);
    // These two tell Windows to offer neither Change nor Repair for the program, which leaves
    // Uninstall.
    number(L"NoModify", 1);
    number(L"NoRepair", 1);
    RegCloseKey(handle);
    return ok;
}

}  // namespace norvela::platform
