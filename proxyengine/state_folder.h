// The folder where one user's engines keep their pid files, undo records, locks and logs:
// a folder of the real user's own that nobody else may write ($XDG_RUNTIME_DIR/kestrune,
// /run/user/<uid>/kestrune, or /tmp/kestrune-<uid>), checked before use. Every file in it is
// reached through the folder's descriptor without following a link, and read back only if
// it is a plain file of the real user: the user can write there, and the engine holds rights
// the user lacks, so whatever is read back is validated before it is acted on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

namespace norvela::proxyengine {

class StateFolder {
public:
    // The real user's folder, made if missing; nullopt (with the reason) when no candidate
    // is a directory of the real user closed to everybody else.
    static std::optional<StateFolder> open(std::string* why);
    // A given folder, checked the same way (tests).
    static std::optional<StateFolder> openAt(const std::string& path, std::string* why);

    StateFolder(StateFolder&& other) noexcept;
    StateFolder& operator=(StateFolder&& other) noexcept;
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;
    ~StateFolder();

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

private:
    StateFolder(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd = -1;
    std::string m_path;
};

// The text of file `name` in folder `dir` if it is a plain file (no link) of the real user
// of at most maxBytes; nullopt otherwise (why says which).
std::optional<std::string> readOwnFile(int dir, const std::string& name, std::size_t maxBytes, std::string* why = nullptr);
// Replaces file `name` in `dir` whole (temporary file, then rename), mode 0600.
bool writeOwnFile(int dir, const std::string& name, const std::string& text);
// Opens (making it 0600 when missing) a plain file of the real user for appending or
// locking; -1 when the name is a link, another user's file or no plain file.
int openOwnFile(int dir, const std::string& name, int flags);
bool removeFile(int dir, const std::string& name);

// The tag that keys an engine's files and kernel objects: the real user and the engine's
// folder ("<uid>-<8 hex digits>").
std::string instanceTag(uid_t uid, const std::string& engineFolder);

}  // namespace norvela::proxyengine
