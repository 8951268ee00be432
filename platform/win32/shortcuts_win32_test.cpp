// Shell links and uninstall values, run under Wine: what is written reads back through the
// same system interfaces.
#include "platform/shortcuts.h"

#include "common/text_codec.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>

namespace norvela::platform {
namespace {

// Exercises the shortcut and uninstall writers against the real shell and registry, then reads the
// results back with direct system calls instead of the code under test. Links go to a temporary
// folder and the registry values under a key of their own, both named with the process id so that
// parallel runs don't meet. Each test removes what it made at its end.
std::wstring wide(const std::string& utf8) {
    const std::u16string w = utf8ToWide(utf8);
    return std::wstring(w.begin(), w.end());
}

// The result of the creation isn't looked at, so a folder left by an earlier run with the same
// process id is simply used again.
std::string tempFolder() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    std::wstring dir = std::wstring(base) + L"nv_shortcuts_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    return wideToUtf8(std::u16string(dir.begin(), dir.end()));
}

TEST(Shortcuts, LinkPointsAtTheClientWithItsFolder) {
    const std::string folder = tempFolder();
    // The icon is empty, which takes the path where the target supplies it. Naming a folder keeps
    // the test away from the real desktop and start menu.
    ShortcutSpec spec{"诺维拉加速器", "C:\\Program Files\\Norvela\\norvela.exe", "C:\\Program Files\\Norvela", "", {folder}};
    ASSERT_TRUE(createShortcuts(spec));
    const std::string file = shortcutPath(folder, spec.name);
    ASSERT_NE(GetFileAttributesW(wide(file).c_str()), INVALID_FILE_ATTRIBUTES);

    // createShortcuts closed its own COM use before it returned, so reading the link back needs a
    // new one on this thread.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    IShellLinkW* link = nullptr;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                           reinterpret_cast<void**>(&link))));
    IPersistFile* persist = nullptr;
    ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))));
    // A fresh link object is filled from the file, so the values checked below come from disk.
    ASSERT_TRUE(SUCCEEDED(persist->Load(wide(file).c_str(), STGM_READ)));
    wchar_t target[MAX_PATH] = {};
    // The raw form returns the path as stored, without expanding environment variables.
    ASSERT_TRUE(SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)));
    EXPECT_EQ(std::wstring(target), L"C:\\Program Files\\Norvela\\norvela.exe");
    wchar_t dir[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(link->GetWorkingDirectory(dir, MAX_PATH)));
    EXPECT_EQ(std::wstring(dir), L"C:\\Program Files\\Norvela");
    // Both interfaces are released before CoUninitialize, because they must not be used once COM
    // is closed.
    persist->Release();
    link->Release();
    CoUninitialize();

    // Writing again replaces the link.
    EXPECT_TRUE(createShortcuts(spec));
    // The file goes first, since RemoveDirectoryW removes only empty folders.
    DeleteFileW(wide(file).c_str());
    RemoveDirectoryW(wide(folder).c_str());
}

TEST(Shortcuts, UninstallValuesUnderLocalMachine) {
    // Writing under HKEY_LOCAL_MACHINE needs administrator rights, so the test depends on an
    // account that has them.
    const std::string key = "NorvelaTest" + std::to_string(GetCurrentProcessId());
    UninstallEntry entry{"诺维拉加速器", "1.1.0", "Norvela", "C:\\Program Files\\Norvela",
                         "\"C:\\Program Files\\Norvela\\norvela-update.exe\" --uninstall",
                         "C:\\Program Files\\Norvela\\norvela.exe"};
    ASSERT_TRUE(writeUninstallEntry(key, entry));
    const std::wstring path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + wide(key);
    wchar_t value[512] = {};
    // Counted in bytes, unlike the character counts the shell calls above take.
    DWORD size = sizeof value;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), L"DisplayName", RRF_RT_REG_SZ, nullptr, value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(value), wide("诺维拉加速器"));
    // RegGetValueW replaced size with the bytes it read, so the full capacity is set again;
    // otherwise the next value would be limited to the length of the last.
    size = sizeof value;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), L"DisplayVersion", RRF_RT_REG_SZ, nullptr, value, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(value), L"1.1.0");
    DWORD number = 0;
    size = sizeof number;
    // The type flag makes the call fail for anything but a REG_DWORD, so this checks the stored
    // type as well as the number.
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), L"NoModify", RRF_RT_REG_DWORD, nullptr, &number, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(number, 1u);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    // A key that would reach elsewhere is refused.
    EXPECT_FALSE(writeUninstallEntry("..\\Run", entry));
}

}  // namespace
}  // namespace norvela::platform
