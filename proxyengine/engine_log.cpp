// The engine's log file.
#include "proxyengine/engine_log.h"

#include "proxyengine/state_folder.h"

#include <fcntl.h>

#include <chrono>
#include <ctime>
#include <unistd.h>

namespace norvela::proxyengine {

// Appends time-stamped lines to a log file and, if asked, echoes them to standard error. The file
// is opened by name relative to a folder descriptor the object holds, so a later roll lands in the
// same folder. One mutex guards the file, its size and the rolling; openLocked relies on its
// caller holding it. Without an open file, write still echoes but stores nothing.
EngineLog::EngineLog(const std::string& path, bool echo) : m_path(path), m_echo(echo) {
    if (!path.empty()) {
        const auto slash = path.rfind('/');
        // "engine.log" gives ".", "/engine.log" gives "/", and "/a/engine.log" gives "/a".
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        m_name = slash == std::string::npos ? path : path.substr(slash + 1);
        m_dir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    std::lock_guard lock(m_fileLock);
    openLocked();
}

EngineLog::EngineLog(int dir, std::string name, bool echo) : m_name(std::move(name)), m_echo(echo) {
    // Duplicated so that the destructor closes this object's own descriptor and the caller's stays
    // open.
    if (dir >= 0) m_dir = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    std::lock_guard lock(m_fileLock);
    openLocked();
}

EngineLog::~EngineLog() {
    std::lock_guard lock(m_fileLock);
    if (m_file) std::fclose(m_file);
    if (m_dir >= 0) close(m_dir);
}

void EngineLog::openLocked() {
    if (m_dir < 0 || m_name.empty()) return;
    int fd = openOwnFile(m_dir, m_name, O_WRONLY | O_APPEND);
    if (fd < 0) return;
    m_size = lseek(fd, 0, SEEK_END);
    if (m_size > kRollBytes) {
        close(fd);
        // Renaming replaces an existing ".1", so one older file is kept.
        renameat(m_dir, m_name.c_str(), m_dir, (m_name + ".1").c_str());
        fd = openOwnFile(m_dir, m_name, O_WRONLY | O_APPEND);
        if (fd < 0) return;
        m_size = 0;
    }
    m_file = fdopen(fd, "a");
    // After a successful fdopen the stream owns fd; only on failure must it be closed by hand.
    if (!m_file) close(fd);
}

void EngineLog::write(std::string_view text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%d] ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms), static_cast<int>(getpid()));
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string line = stamp;
    // Names come from outside: a line break inside one must not forge a line of its own.
    for (char c : text) line.push_back(static_cast<unsigned char>(c) < 0x20 && c != '\t' ? '?' : c);
    line.push_back('\n');

    std::lock_guard lock(m_fileLock);
    if (m_echo) std::fwrite(line.data(), 1, line.size(), stderr);
    if (!m_file) return;
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
    m_size += static_cast<long>(line.size());
    if (m_size > kRollBytes) {
        std::fclose(m_file);
        // openLocked can return early, and a stale pointer would then be used by the next write.
        m_file = nullptr;
        openLocked();
    }
}

int EngineLog::fileDescriptor() {
    const std::lock_guard lock(m_fileLock);
    return m_file ? fileno(m_file) : -1;
}

}  // namespace norvela::proxyengine
