// Putting a new version into the program folder so that a kill at any moment leaves the
// old or the new version, never a mix: the package is unpacked into a staging folder
// beside the program files, and the swap runs under a journal that the next start of the
// updater or the client completes or rolls back.
#pragma once

#include "platform/file_replace.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norvela::updater {

// The updater's working folder inside the program folder (the name starts with "." so a
// copy of the program folder leaves it out): download, staging, the old files, journal.
inline constexpr char kWorkFolderName[] = ".norvela-update";

// Files of the user that live in the program folder and are never taken from a package.
bool isUserFileName(std::string_view name);

struct UnpackResult {
    bool ok = false;
    std::string error;
    std::vector<std::string> entries;  // top-level names unpacked, user files left out
};

// Unpacks a tar archive (plain, gzip or xz) into `stagingFolder`, which must not exist yet.
// Only plain files and folders are taken; absolute names, "..", links and devices refuse
// the whole package. `progress` gets the bytes written so far.
UnpackResult unpackPackage(const std::string& archive, const std::string& stagingFolder,
                           const std::function<void(std::uint64_t)>& progress);

// What makes an unpacked package a program folder: the client program, the engine
// "func/<engine>" and the resource folder "tovasker" at its top.
struct ProgramShape {
    std::string client = "norvela";   // base names; the system's program suffix is added
    std::string engine = "Kestrune";
};
// The program folder inside the unpacked package: the staging folder itself when it has
// the shape, or its one and only folder when that one has it (an archive that wraps the
// files in a top folder, as cpack's does). Empty with the reason when it is neither.
std::string programTopIn(const std::string& stagingFolder, const ProgramShape& shape, std::string* error);
// The top-level names of a program folder that an update replaces: everything but the
// user's files.
std::vector<std::string> programEntriesOf(const std::string& top);

// Moves the staged top-level entries into the program folder under the journal. False with
// the reason when a move fails; the program folder is then rolled back to the old version.
bool replaceProgramFiles(const std::string& programFolder, const std::string& stagingFolder,
                         const std::vector<std::string>& entries, std::string* error);

// One updater at a time per program folder: the lock ".norvela-update.lock" in the program
// folder (or in `userFolder` when the program folder cannot be written), held for the
// whole job. Busy when another updater holds it.
inline constexpr char kUpdateLockName[] = ".norvela-update.lock";
platform::ExclusiveFileLock::Result lockUpdates(platform::ExclusiveFileLock& lock, const std::string& programFolder,
                                                const std::string& userFolder);

// Failed: a journal that cannot be read, or a roll-back that could not finish; everything
// (the old files in ".norvela-update/old" among them) is left for a person to look at.
// Busy: an updater is at work in the folder, so nothing was looked at.
enum class Recovery { Nothing, RolledBack, Completed, Failed, Busy };
// Completes or rolls back an update that was interrupted (a journal is there). With
// `removeLeftovers` a download or staging folder without a journal is removed too; the
// client leaves those alone, since an updater may be busy with them.
Recovery recoverInterruptedUpdate(const std::string& programFolder, bool removeLeftovers = true);
// The client's start: the same, unless an updater holds the folder's lock (it may be in
// the middle of its swap, and its journal is not for the client to undo).
Recovery recoverUnlessUpdating(const std::string& programFolder);

// Test seam: called before each move of the swap (0, 1, ...); returning false stops there
// as a kill would, leaving the journal in place.
using SwapStepHook = std::function<bool(int step)>;
void setSwapStepHookForTests(SwapStepHook hook);

}  // namespace norvela::updater
