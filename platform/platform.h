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
// The user's own folder for the program's files when the program folder is not writable
// (a system-wide installation): $XDG_DATA_HOME/norvela (~/.local/share/norvela) here,
// %LOCALAPPDATA%\Norvela on Windows. Created (private to the user) when missing; empty
// when it cannot be.
std::string userDataDir();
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
