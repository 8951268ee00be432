// The platform seam: everything the client needs from the operating system, behind one
// interface. platform/linux and platform/win32 implement it; nothing outside platform/
// asks which system it runs on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvela::platform {

// Folder of the running executable, without a trailing separator (narrow, code page 936).
std::string programDir();
// The user's own folder for the program's files when the program folder is not the
// user's alone (a system-wide installation): $XDG_DATA_HOME/norvela (~/.local/share/norvela)
// here, %LOCALAPPDATA%\Norvela on Windows. Created private to the user (0700 here) when
// missing, made private again when it is not; empty when it cannot be used safely (a
// link, not a folder, or another user's).
std::string userDataDir();
// True when only this user can change what is in the folder, so files the client keeps
// there cannot be swapped or read through it by anyone else: here a real folder (not a
// link) owned by this user, writable by it, not writable by group or others; on Windows a
// folder inside the user's own %LOCALAPPDATA%.
bool folderIsUsersAlone(const std::string& folder);
// The one folder for every file the client and the updater write for this user: the
// program folder when it is the user's alone (a per-user installation), otherwise
// userDataDir(); the program folder when neither can be used.
std::string userFilesFolder(const std::string& programFolder);
// Path separator of this platform as text ("/" here, "\\" on Windows).
std::string_view pathSeparator();
// Line break of the platform's text files ("\n" here, "\r\n" on Windows).
std::string_view lineBreak();
// Joins a folder and a file name with the platform's separator.
std::string joinPath(std::string_view folder, std::string_view name);
// Milliseconds since the system started, wrapping like a 32-bit tick count.
std::uint32_t tickCount();

struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime localTime();
// Unix time in seconds.
std::int64_t unixTime();

// Free-form trace for an attached debugger (standard error here).
void debugOutput(std::string_view text);
// True when a debugger is attached to this process.
bool debuggerAttached();
// True when this process has more rights than the user who started it would have by
// default: root or a set-user-id start here, an elevated (administrator) token on Windows.
bool runsElevated();

}  // namespace norvela::platform
