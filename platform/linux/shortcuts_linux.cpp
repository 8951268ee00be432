// XDG desktop entries: the applications menu under $XDG_DATA_HOME (~/.local/share) and the
// desktop folder named by $XDG_DESKTOP_DIR (~/Desktop), when it exists.
#include "platform/shortcuts.h"

#include "platform/file_replace.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace norvela::platform {
namespace {

std::string home() {
    const char* h = std::getenv("HOME");
    return h && *h ? h : "/tmp";
}

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v == '/' ? v : fallback;
}

// Desktop entries quote with backslash escapes; a path with a blank or quote still starts.
std::string quotedExec(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Values are single lines: a line break in a name must not add keys to the entry.
std::string oneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

}  // namespace

std::string shortcutPath(const std::string& folder, const std::string& /*name*/) {
    return (fs::path(folder) / "norvela.desktop").string();
}

bool createShortcuts(const ShortcutSpec& spec) {
    std::vector<std::string> folders = spec.folders;
    if (folders.empty()) {
        folders.push_back(envOr("XDG_DATA_HOME", home() + "/.local/share") + "/applications");
        const std::string desktop = envOr("XDG_DESKTOP_DIR", home() + "/Desktop");
        std::error_code ec;
        if (fs::is_directory(desktop, ec)) folders.push_back(desktop);
    }
    std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + oneLine(spec.name) +
                        "\nComment=" + oneLine(spec.name) + "\nExec=" + oneLine(quotedExec(spec.target)) +
                        "\nPath=" + oneLine(spec.workDir) + "\nTerminal=false\nCategories=Network;Game;\n";
    if (!spec.icon.empty()) entry += "Icon=" + oneLine(spec.icon) + "\n";
    bool ok = true;
    for (const std::string& folder : folders) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        const std::string path = shortcutPath(folder, spec.name);
        if (ec || !replaceFileContent(path, entry)) {
            ok = false;
            continue;
        }
        // Desktops start only entries marked executable.
        ::chmod(path.c_str(), 0755);
    }
    return ok;
}

bool writeUninstallEntry(const std::string&, const UninstallEntry&) { return true; }

}  // namespace norvela::platform
