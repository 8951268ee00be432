// The stand-in engine's log file.
#include "proxyengine/engine_log.h"

#include <chrono>
#include <ctime>
#include <unistd.h>

namespace norvela::proxyengine {

EngineLog::EngineLog(std::string path, bool echo) : m_path(std::move(path)), m_echo(echo) {
    std::lock_guard lock(m_fileLock);
    openLocked();
}

EngineLog::~EngineLog() {
    std::lock_guard lock(m_fileLock);
    if (m_file) std::fclose(m_file);
}

void EngineLog::openLocked() {
    if (m_path.empty()) return;
    m_file = std::fopen(m_path.c_str(), "a");
    if (!m_file) return;
    std::fseek(m_file, 0, SEEK_END);
    m_size = std::ftell(m_file);
    if (m_size > kRollBytes) {
        std::fclose(m_file);
        const std::string old = m_path + ".1";
        std::rename(m_path.c_str(), old.c_str());
        m_file = std::fopen(m_path.c_str(), "a");
        m_size = 0;
    }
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
        m_file = nullptr;
        openLocked();
    }
}

}  // namespace norvela::proxyengine
