// What the command line chose for this run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvela {

// The whole command line (the arguments after the program name joined with single
// blanks) is "-test" in any letter case: "-TEST" counts, "-test -x" and "test" do not.
bool isTestSwitch(const std::vector<std::string>& arguments);

// Test mode makes the proxy engine's own window visible when it is started.
void setTestMode(bool on);
bool testMode();

}  // namespace norvela
