// The engine's own log, "kestrune-<tag>.log" in the user's private state folder: one
// time-stamped line per event, safe from any thread, rolled over to "<name>.1" when it
// grows large. The file is the user's, 0600, and reached only through the folder's
// descriptor without following a link. The password is never written to it.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace norvela::proxyengine {

class EngineLog {
public:
    // An empty path keeps no file (tests); echo copies every line to standard error.
    EngineLog(const std::string& path, bool echo);
    // File `name` in the folder `dir` (a descriptor, kept open by the log); dir < 0 keeps no file.
    EngineLog(int dir, std::string name, bool echo);
    ~EngineLog();
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    void write(std::string_view text);
    const std::string& path() const { return m_path; }
    // The log file's descriptor (-1 without one), for a process that keeps only what it uses.
    int fileDescriptor();

    static constexpr long kRollBytes = 2 * 1024 * 1024;

private:
    void openLocked();

    std::mutex m_fileLock;  // guards m_file and m_size
    int m_dir = -1;
    std::string m_name;
    std::string m_path;
    bool m_echo;
    std::FILE* m_file = nullptr;
    long m_size = 0;
};

}  // namespace norvela::proxyengine
