// The folder beside the program that holds the settings file, the logs and crash dumps.
#pragma once

#include <string>

namespace norvela {

// The program's folder, unless a test has pointed the client somewhere else; when the
// program folder is not writable, the user's own folder (platform::userDataDir()).
std::string appFolder();
// True when a file can be created in the folder.
bool folderWritable(const std::string& folder);
// Tests keep their files in a temporary folder; empty restores the program's folder.
void setAppFolderForTests(std::string folder);

}  // namespace norvela
