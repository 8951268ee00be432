// The stand-in engine's own log, "kestrune.log" in its folder: one time-stamped line per
// event, safe from any thread, rolled over to "kestrune.log.1" when it grows large.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace norvela::proxyengine {

class EngineLog {
public:
    // An empty path keeps no file (tests); echo copies every line to standard error.
    EngineLog(std::string path, bool echo);
    ~EngineLog();
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    void write(std::string_view text);
    const std::string& path() const { return m_path; }

    static constexpr long kRollBytes = 2 * 1024 * 1024;

private:
    void openLocked();

    std::mutex m_fileLock;  // guards m_file and m_size
    std::string m_path;
    bool m_echo;
    std::FILE* m_file = nullptr;
    long m_size = 0;
};

}  // namespace norvela::proxyengine
