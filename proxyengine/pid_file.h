// "kestrune.pid" in the engine's folder: how a second start with "stop" finds the running
// engine. Only a process running this very executable file is ever signalled.
#pragma once

#include "proxyengine/engine_log.h"

#include <optional>
#include <string>

namespace norvela::proxyengine {

// Written whole or not at all (temporary file, then rename).
bool writePidFile(const std::string& path, int pid);
std::optional<int> readPidFile(const std::string& path);
// Removes the file only if it still names pid (a newer engine may have replaced it).
void removePidFileIfOwn(const std::string& path, int pid);

// Whether pid runs the same executable file as this process.
bool runsSameExecutable(int pid);

// Ends the engine the pid file names: SIGTERM, then SIGKILL after waitMs. true when no
// engine of this folder runs afterwards.
bool stopRunningEngine(const std::string& pidPath, EngineLog& log, int waitMs = 3000);

}  // namespace norvela::proxyengine
