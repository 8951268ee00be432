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

// Test mode makes the proxy engine's own window visible when it is started.
void setTestMode(bool on);
bool testMode();

}  // namespace norvela
