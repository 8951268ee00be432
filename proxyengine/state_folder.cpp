// The engine's private folder and its files.
#include "proxyengine/state_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvela::proxyengine {

namespace {

// A directory of the real user, not a link, that no one else may write or enter.
int openPrivateDirectory(int parent, const std::string& name, std::string* why) {
    // O_NOFOLLOW guards the last part of the name; links earlier in a longer path are still
    // followed.
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = name + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // The open descriptor is checked, not the path, so what passed is what the caller goes on to
    // use. Mode 0700 passes; 0750 fails because 0750 & 077 is 050.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        *why = name + " is not a folder of this user closed to others";
        close(fd);
        return -1;
    }
    return fd;
}

// parent/name, made 0700 if missing, then checked.
int openOrMakePrivate(const std::string& parent, const std::string& name, std::string* why) {
    const int base = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) {
        *why = parent + ": " + std::strerror(errno);
        return -1;
    }
    // An existing entry is no error here, since whatever stands under the name still has to pass
    // the check below.
    if (mkdirat(base, name.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = parent + "/" + name + ": " + std::strerror(errno);
        close(base);
        return -1;
    }
    const int fd = openPrivateDirectory(base, name, why);
    close(base);
    if (fd < 0) *why = parent + "/" + *why;
    return fd;
}

// The user's runtime folder itself must be the user's and closed to others too.
bool privateParent(const std::string& path) {
    std::string ignored;
    const int fd = openPrivateDirectory(AT_FDCWD, path, &ignored);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The 32-bit FNV-1a hash; the multiplication wraps modulo 2^32 by design. Empty text gives the
// start value, and "a" gives 0xe40c292c. It tells names apart but is no cryptographic hash.
std::uint32_t fnv1a(const std::string& text) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace

std::optional<StateFolder> StateFolder::open(std::string* why) {
    std::string reasons;
    std::string reason;
    // Not secure_getenv: a program with file capabilities runs in secure mode, where that
    // returns nothing; the folder named is checked as strictly as any other candidate.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string candidates[2];
    if (runtime && runtime[0] == '/') candidates[0] = runtime;
    candidates[1] = "/run/user/" + std::to_string(getuid());
    for (const auto& parent : candidates) {
        // Skips an unset or relative XDG_RUNTIME_DIR, which left its slot empty, and a parent that
        // fails the check. Such a skip adds nothing to the reasons.
        if (parent.empty() || !privateParent(parent)) continue;
        const int fd = openOrMakePrivate(parent, "kestrune", &reason);
        if (fd >= 0) return StateFolder(fd, parent + "/kestrune");
        reasons += reason + "; ";
    }
    // /tmp is shared by all users, so the uid is part of the name, and /tmp itself is not held to
    // the private-parent check.
    const std::string name = "kestrune-" + std::to_string(getuid());
    const int fd = openOrMakePrivate("/tmp", name, &reason);
    if (fd >= 0) return StateFolder(fd, "/tmp/" + name);
    if (why) *why = reasons + reason;
    return std::nullopt;
}

// Unlike open(), this makes nothing: a missing folder is a failure.
std::optional<StateFolder> StateFolder::openAt(const std::string& path, std::string* why) {
    std::string reason;
    const int fd = openPrivateDirectory(AT_FDCWD, path, &reason);
    if (fd < 0) {
        if (why) *why = reason;
        return std::nullopt;
    }
    return StateFolder(fd, path);
}

StateFolder::StateFolder(StateFolder&& other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path)) {
    // The source gives up the descriptor, so its destructor does not close the one now owned here.
    other.m_fd = -1;
}

StateFolder& StateFolder::operator=(StateFolder&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then lose it.
    if (this != &other) {
        if (m_fd >= 0) close(m_fd);
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

StateFolder::~StateFolder() {
    if (m_fd >= 0) close(m_fd);
}

std::optional<std::string> readOwnFile(int dir, const std::string& name, std::size_t maxBytes, std::string* why) {
    auto fail = [&](const std::string& reason) -> std::optional<std::string> {
        if (why) *why = reason;
        return std::nullopt;
    };
    // O_NONBLOCK keeps the open from hanging when the name is a FIFO without a writer; the type
    // check below then refuses it.
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errno == ENOENT ? "missing" : std::string(std::strerror(errno)));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail("not a plain file");
    }
    if (st.st_uid != getuid()) {
        close(fd);
        return fail("belongs to uid " + std::to_string(st.st_uid));
    }
    // Refuses a large file before any buffer is allocated for it.
    if (static_cast<std::size_t>(st.st_size) > maxBytes) {
        close(fd);
        return fail("too large");
    }
    // One byte more than allowed shows a file that grew after fstat. With maxBytes 4096 the buffer
    // holds 4097, and filling it means "too large".
    std::string text(maxBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        // A signal that interrupts the read is no end of file, so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got > maxBytes) return fail("too large");
    text.resize(got);
    return text;
}

bool writeOwnFile(int dir, const std::string& name, const std::string& text) {
    // The temporary name is this process's own; a leftover of a killed writer is replaced.
    const std::string temp = "." + name + "." + std::to_string(getpid());
    unlinkat(dir, temp.c_str(), 0);
    // O_EXCL makes the open fail if anything, even a link, has appeared under the name since the
    // unlink.
    const int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // No fsync: nothing these files describe outlives a reboot.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the expression so that it runs even after a short write; its own
    // failure counts as well.
    ok = close(fd) == 0 && ok;
    // The rename stays within one folder and is atomic, so a reader sees the old text or the new
    // one whole. On failure the old file stays and the temporary one is removed.
    if (!ok || renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        unlinkat(dir, temp.c_str(), 0);
        return false;
    }
    return true;
}

// The checks run on the opened descriptor, and one that fails them is closed before -1 is
// returned. The caller owns the descriptor it gets.
int openOwnFile(int dir, const std::string& name, int flags) {
    const int fd = openat(dir, name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        close(fd);
        return -1;
    }
    // A file left wider open (an older engine's log) is closed to others now.
    if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
    // O_NONBLOCK was needed just for the open; it is cleared so that the caller gets a blocking
    // descriptor.
    const int blocking = fcntl(fd, F_GETFL);
    if (blocking >= 0) fcntl(fd, F_SETFL, blocking & ~O_NONBLOCK);
    return fd;
}

bool removeFile(int dir, const std::string& name) { return unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT; }

// The uid stands in clear and also goes into the hash. The folder is hashed as spelled, so two
// spellings of one folder give two tags, and changing the format would orphan files and kernel
// objects keyed by the old tag.
std::string instanceTag(uid_t uid, const std::string& engineFolder) {
    char tag[48];
    std::snprintf(tag, sizeof tag, "%u-%08x", static_cast<unsigned>(uid),
                  fnv1a(std::to_string(uid) + ":" + engineFolder));
    return tag;
}

}  // namespace norvela::proxyengine
