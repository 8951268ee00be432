// The one folder that holds every file the client writes for the user: settings, region
// and program choice, logs, crash dumps and the updater's hand-over.
#pragma once

#include <string>
#include <vector>

namespace norvela {

// The program's folder when only this user can change it (a per-user installation),
// otherwise the user's own folder (platform::userDataDir(), private to the user); a test
// may point it somewhere else. Chosen once per run.
std::string appFolder();
// True when a file can be created in the folder.
bool folderWritable(const std::string& folder);
// Tests keep their files in a temporary folder; empty restores the program's folder.
void setAppFolderForTests(std::string folder);

// The user's files that earlier versions kept elsewhere and that are worth keeping.
struct EarlierFileSource {
    std::string folder;
    std::vector<std::string> names;
    bool removeAfterCopy = false;  // the old place is deserted from now on
};
// Earlier versions wrote the region choice into the current folder and the program choice
// (and, where it was writable, the settings) beside the program. A file that `folder` does
// not have yet is copied there from the first source that has it as a plain file of this
// user; the copy is the user's alone. Returns the names taken over.
std::vector<std::string> adoptEarlierUserFiles(const std::string& folder,
                                               const std::vector<EarlierFileSource>& sources);
// The sources of a start: the current folder, and the program folder when it is not
// `folder` itself and this user may write to it.
std::vector<EarlierFileSource> earlierFileSources(const std::string& folder, const std::string& programFolder,
                                                  const std::string& currentFolder);

}  // namespace norvela
