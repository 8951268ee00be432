// The engine's pid file and lock in the user's state folder ("kestrune-<tag>.pid",
// "kestrune-<tag>.lock"): how a second start with "stop" finds the running engine, and how
// a cleanup knows that no engine of the same user and folder is alive. Only a process of
// the same real user running this very executable file is ever signalled, through a pidfd
// (so a pid reused between the check and the signal is never hit).
#pragma once

#include "proxyengine/engine_log.h"

#include <optional>
#include <string>

namespace norvela::proxyengine {

// Written whole or not at all (temporary file, then rename), relative to the folder `dir`.
bool writePidFile(int dir, const std::string& name, int pid);
std::optional<int> readPidFile(int dir, const std::string& name);
// Removes the file only if it still names pid (a newer engine may have replaced it).
void removePidFileIfOwn(int dir, const std::string& name, int pid);

// Whether pid runs the same executable file as this process.
bool runsSameExecutable(int pid);
// Whether pid is a process of this real user (every uid of it, read from /proc).
bool ownedByThisUser(int pid);

// Ends the engine the pid file names: SIGTERM, then SIGKILL after waitMs. true when no
// engine of this folder runs afterwards.
bool stopRunningEngine(int dir, const std::string& name, EngineLog& log, int waitMs = 3000);

// The instance lock: held (exclusively) by a running engine for its whole life, and taken
// by every cleanup of what an engine left. A process that dies lets go of it, so holding it
// means no engine of this user and folder is alive. Waits up to waitMs; -1 when another
// holds it still (or the file cannot be opened). Close the descriptor to let go.
int takeInstanceLock(int dir, const std::string& name, int waitMs);

}  // namespace norvela::proxyengine
