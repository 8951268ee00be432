// Windows crash dump: a top-level exception filter writing a minidump of type
// MiniDumpWithDataSegs through DbgHelp, which is loaded only when a crash happens.
#include "platform/crash_dump.h"

#include "common/text_codec.h"
#include "platform/platform.h"

#include <windows.h>
#include <dbghelp.h>

#include <cwchar>
#include <string>

namespace norvela::platform {
namespace {

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

// Prepared at installation: no allocation is needed once a crash happens.
wchar_t g_folder[MAX_PATH] = {};
wchar_t g_prefix[64] = {};

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
    if (IsDebuggerPresent()) return EXCEPTION_CONTINUE_SEARCH;
    HMODULE dbghelp = LoadLibraryW(L"DbgHelp.dll");
    if (!dbghelp) return EXCEPTION_CONTINUE_SEARCH;
    auto writeDump = reinterpret_cast<MiniDumpWriteDumpFn>(
        reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
    if (!writeDump) {
        FreeLibrary(dbghelp);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    SYSTEMTIME t{};
    GetLocalTime(&t);
    wchar_t path[MAX_PATH];
    // A path that does not fit in MAX_PATH gets no dump: the process ends as usual.
    const int len = _snwprintf(path, MAX_PATH, L"%ls\\%ls-%04d%02d%02d-%02d%02d%02d.dmp", g_folder, g_prefix, t.wYear,
                               t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    if (len < 0 || len >= MAX_PATH) {
        FreeLibrary(dbghelp);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        FreeLibrary(dbghelp);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = GetCurrentThreadId();
    exception.ExceptionPointers = info;
    exception.ClientPointers = FALSE;
    writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpWithDataSegs, info ? &exception : nullptr,
              nullptr, nullptr);
    CloseHandle(file);
    FreeLibrary(dbghelp);
    return EXCEPTION_EXECUTE_HANDLER;
}

// The program folder as wide text straight from the module name, so a folder name outside
// the ANSI code page still works.
std::wstring moduleFolder() {
    wchar_t buf[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    std::wstring path(buf, n);
    const auto cut = path.find_last_of(L'\\');
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

}  // namespace

bool installCrashHandler(const std::string& folder, std::string_view prefix) {
    std::wstring wideFolder;
    if (folder == programDir()) {
        wideFolder = moduleFolder();
    } else {
        const std::u16string w = ansiToWide(folder);
        wideFolder.assign(w.begin(), w.end());
    }
    const std::u16string p16 = ansiToWide(prefix);
    const std::wstring widePrefix(p16.begin(), p16.end());
    // "\<prefix>-YYYYMMDD-HHMMSS.dmp" must still fit behind the folder.
    if (wideFolder.empty() || widePrefix.size() >= 64 || wideFolder.size() + 1 + widePrefix.size() + 20 >= MAX_PATH) {
        return false;
    }
    wcsncpy(g_folder, wideFolder.c_str(), MAX_PATH - 1);
    wcsncpy(g_prefix, widePrefix.c_str(), 63);
    SetUnhandledExceptionFilter(onUnhandledException);
    return true;
}

}  // namespace norvela::platform
