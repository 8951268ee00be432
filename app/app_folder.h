// The folder beside the program that holds the settings file, the logs and crash dumps.
#pragma once

#include <string>

namespace norvela {

// The program's folder, unless a test has pointed the client somewhere else.
std::string appFolder();
// Tests keep their files in a temporary folder; empty restores the program's folder.
void setAppFolderForTests(std::string folder);

}  // namespace norvela
