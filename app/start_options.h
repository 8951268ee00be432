// What the command line chose for this run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvela {

// The whole command line (the arguments after the program name joined with single
// blanks) is "-test" in any letter case: "-TEST" counts, "-test -x" and "test" do not.
bool isTestSwitch(const std::vector<std::string>& arguments);

// The arguments QApplication gets: all of them normally, only the program name when the
// client runs elevated, since Qt's own options (-platformpluginpath, -plugin, ...) load
// code from where the caller says. The pointers are argv's own.
std::vector<char*> qtArguments(int argc, char** argv, bool elevated);

// The platform the client asks Qt for when the user chose none, or null to leave it to
// Qt. In a Wayland session that also offers X11 (XWayland: DISPLAY is set) it is "xcb":
// Wayland lets no program hold or place another program's window, which the pay page
// does with its helper's window, while X11 does. A choice of the user's (QT_QPA_PLATFORM
// not empty, or "-platform" among the arguments Qt gets) is always kept. `env` reads an
// environment variable (null when unset).
const char* desktopPlatform(const std::vector<char*>& qtArgs, const char* (*env)(const char*));
// The same, with the choice added to the arguments for Qt (before their closing null).
void addDesktopPlatform(std::vector<char*>& qtArgs, const char* (*env)(const char*));

// Test mode makes the proxy engine's own window visible when it is started.
void setTestMode(bool on);
bool testMode();

}  // namespace norvela
