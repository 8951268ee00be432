// The user's ways to start the installed client: desktop and start-menu shortcuts (Windows:
// shell links; Linux: XDG desktop entries), and on Windows the values under which the system's
// "Programs and Features" lists the installation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvela::platform {

struct ShortcutSpec {
    std::string name;     // shown to the user, UTF-8 ("诺维拉加速器")
    std::string target;   // the program, full path
    std::string workDir;  // the folder it starts in
    std::string icon;     // picture file (Linux) or icon source (Windows); may be empty
    // Where to put them; empty: the user's desktop and start menu (Linux: the applications
    // menu, and the desktop when the user has one).
    std::vector<std::string> folders;
};

// Creates (or replaces) one shortcut per folder. False when any could not be written.
bool createShortcuts(const ShortcutSpec& spec);
// The file the shortcut named `name` has in `folder` ("norvela.desktop", "诺维拉加速器.lnk").
std::string shortcutPath(const std::string& folder, const std::string& name);

struct UninstallEntry {
    std::string displayName;
    std::string displayVersion;
    std::string publisher;
    std::string installLocation;
    std::string uninstallString;
    std::string displayIcon;
};
// Writes the entry under HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall
// \<key>. Linux has no such list (the package manager keeps it): true without doing anything.
bool writeUninstallEntry(const std::string& key, const UninstallEntry& entry);

}  // namespace norvela::platform
