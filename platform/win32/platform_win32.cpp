// Windows side of the basic platform services.
#include "platform/platform.h"

#include "common/text_codec.h"

#include <windows.h>

#include <ctime>
#include <string>

namespace norvela::platform {

std::string programDir() {
    // The module file name in the ANSI code page, at most 255 characters, cut at the last
    // backslash: the form the settings and log paths are built from.
    char buf[256] = {};
    const DWORD n = GetModuleFileNameA(nullptr, buf, 255);
    if (n == 0) return ".";
    std::string path(buf, n);
    const auto cut = path.find_last_of('\\');
    if (cut == std::string::npos) return ".";
    return path.substr(0, cut);
}

std::string userDataDir() {
    char buf[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableA("LOCALAPPDATA", buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    const std::string dir = std::string(buf, n) + "\\Norvela";
    // Inside the user's profile, which inherits an access list of the user alone.
    if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
    const DWORD attributes = GetFileAttributesA(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return {};
    return dir;
}

bool folderIsUsersAlone(const std::string& folder) {
    // Program Files and any folder outside the user's profile are readable (often
    // writable) by every user of the machine; only a folder under the user's own
    // %LOCALAPPDATA% carries the profile's access list of the user alone.
    char buf[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableA("LOCALAPPDATA", buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH || folder.size() <= n) return false;
    const std::string base(buf, n);
    if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, folder.c_str(), static_cast<int>(n), base.c_str(),
                       static_cast<int>(n)) != CSTR_EQUAL)
        return false;
    if (folder[n] != '\\' && folder[n] != '/') return false;
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::string userFilesFolder(const std::string& programFolder) {
    if (folderIsUsersAlone(programFolder)) return programFolder;
    const std::string own = userDataDir();
    return own.empty() ? programFolder : own;
}

std::string_view pathSeparator() { return "\\"; }

std::string_view lineBreak() { return "\r\n"; }

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
    out.append(name);
    return out;
}

std::uint32_t tickCount() { return static_cast<std::uint32_t>(GetTickCount()); }

LocalTime localTime() {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

std::int64_t unixTime() { return static_cast<std::int64_t>(std::time(nullptr)); }

void debugOutput(std::string_view text) {
    const std::u16string wide = ansiToWide(text);
    std::wstring w(wide.begin(), wide.end());
    OutputDebugStringW(w.c_str());
}

bool debuggerAttached() { return IsDebuggerPresent() != FALSE; }

bool runsElevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                          elevation.TokenIsElevated != 0;
    CloseHandle(token);
    return elevated;
}

}  // namespace norvela::platform
