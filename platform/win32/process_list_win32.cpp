// Running processes from a Tool Help snapshot.
#include "platform/process_list.h"

#include "common/text_codec.h"

#include <windows.h>
#include <tlhelp32.h>

namespace norvela::platform {

// Reads the system's process table through a Tool Help snapshot and looks up or ends single
// processes by pid. The id list is built on the snapshot walk, while path lookup and termination
// each open the process for one call and close the handle again. Failures come back as an empty
// vector, an empty string or false, with no error code. Image names are converted to the ANSI code
// page, but full paths come back as UTF-8.
std::vector<ProcessInfo> processSnapshot() {
    std::vector<ProcessInfo> out;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's own size is filled in first.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry)) {
        ProcessInfo info;
        info.pid = entry.th32ProcessID;
        info.parentPid = entry.th32ParentProcessID;
        info.exeName = wideToAnsi(std::u16string_view(reinterpret_cast<const char16_t*>(entry.szExeFile)));
        out.push_back(std::move(info));
    }
    ::CloseHandle(snap);
    return out;
}

std::vector<std::uint32_t> runningProcessIds() {
    std::vector<std::uint32_t> out;
    for (const ProcessInfo& p : processSnapshot()) out.push_back(p.pid);
    return out;
}

std::string processExePath(std::uint32_t pid) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    wchar_t path[32768];
    // Counted in characters, not bytes. On success the call overwrites it with the path length
    // without the terminator, which is what bounds the view below.
    DWORD size = sizeof path / sizeof path[0];
    const BOOL ok = ::QueryFullProcessImageNameW(process, 0, path, &size);
    ::CloseHandle(process);
    if (!ok) return {};
    return wideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(path), size));
}

bool killProcess(std::uint32_t pid) {
    // Pid 0 is the idle process, and the caller's own pid is refused so that a wrong id can't end
    // this program.
    if (pid == 0 || pid == ::GetCurrentProcessId()) return false;
    HANDLE process = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    if (!process) return false;
    const bool ok = ::TerminateProcess(process, 0) != 0;
    ::CloseHandle(process);
    return ok;
}

std::string programFileName(std::string_view base) { return std::string(base) + ".exe"; }

}  // namespace norvela::platform
