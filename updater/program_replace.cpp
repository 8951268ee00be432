/*
 * Swaps staged entries into the program folder by renames, under a journal that lists the names
 * and tells whether the swap is committed. replaceProgramFiles writes the journal, moves old
 * entries aside and new ones in, then marks it committed. recoverInterruptedUpdate acts on what
 * the journal says: it puts the old entries back or, once committed, just cleans up, which is also
 * how a normal swap ends. The swap takes no lock itself; its caller has to hold the one from
 * lockUpdates, by which recoverUnlessUpdating tells a running swap from an abandoned one.
 */
#include "updater/program_replace.h"

#include "platform/file_replace.h"
#include "platform/process_list.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <algorithm>

namespace fs = std::filesystem;

namespace norvela::updater {
namespace {

// Renaming one of these would strand a swap interrupted before the change, as recovery would no
// longer find its journal or old files.
constexpr char kJournalName[] = "journal";
constexpr char kStagingName[] = "staging";
constexpr char kOldName[] = "old";

std::mutex g_hookLock;  // guards g_swapHook
SwapStepHook g_swapHook;

// The mutex stays locked while the hook runs, so a hook must not call setSwapStepHookForTests.
// Without a hook the step goes ahead.
bool stepAllowed(int step) {
    std::lock_guard guard(g_hookLock);
    return !g_swapHook || g_swapHook(step);
}

// The bool is taken before the first move, because afterwards the folder no longer shows whether a
// name was there before.
struct Journal {
    bool committed = false;
    // Top-level name and whether the program folder held one before the swap.
    std::vector<std::pair<std::string, bool>> entries;
};

// Replacing norvela and adding func gives the lines "state replacing", "old norvela" and "new
// func". Both tags are four characters long with their space, which readJournal relies on.
std::string journalText(const Journal& j) {
    std::string text = j.committed ? "state committed\n" : "state replacing\n";
    for (const auto& [name, hadOld] : j.entries) text += (hadOld ? "old " : "new ") + name + "\n";
    return text;
}

// A missing or empty file or an unknown first line gives nullopt; a bad entry line is merely
// skipped.
std::optional<Journal> readJournal(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Journal j;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    if (line == "state committed") j.committed = true;
    else if (line != "state replacing") return std::nullopt;
    while (std::getline(in, line)) {
        // Four characters of tag and at least one of name, as in "new a".
        if (line.size() < 5) continue;
        const std::string name = line.substr(4);
        // Only plain top-level names: a damaged journal must not reach outside the folder.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos)
            continue;
        if (line.rfind("old ", 0) == 0) j.entries.emplace_back(name, true);
        else if (line.rfind("new ", 0) == 0) j.entries.emplace_back(name, false);
    }
    return j;
}

bool writeJournal(const fs::path& file, const Journal& j) {
    return platform::replaceFileContent(file.string(), journalText(j));
}

// A path that is not there is no error, which lets recovery go over the same names twice.
void removeQuietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

}  // namespace

// Names are compared exactly, case included. unpackPackage and programEntriesOf both ask here, so
// a name added to the list is neither unpacked nor swapped. The "." rule also covers the work
// folder and the lock file.
bool isUserFileName(std::string_view name) {
    static constexpr std::string_view kUserFiles[] = {"tovasker.ini", "sp.bi", "brevornproxy.txt", "update.ini",
                                                      "errorlog.txt", "yx.li", "norvela-update.log"};
    for (auto f : kUserFiles)
        if (name == f) return true;
    // Crash dumps, and anything of ours that starts with ".".
    return name.ends_with(".dmp") || name.starts_with(".");
}

namespace {

// symlink_status does not follow links, so a link to a program or folder does not count. A failed
// lookup counts as missing.
bool hasShape(const fs::path& top, const ProgramShape& shape) {
    std::error_code ec;
    const auto isFile = [&](const fs::path& p) {
        return fs::is_regular_file(fs::symlink_status(p, ec));
    };
    const auto isFolder = [&](const fs::path& p) { return fs::is_directory(fs::symlink_status(p, ec)); };
    return isFile(top / platform::programFileName(shape.client)) &&
           isFile(top / "func" / platform::programFileName(shape.engine)) && isFolder(top / "tovasker");
}

}  // namespace

// A second entry beside the wrapping folder makes the package fail. For a wrapped package the swap
// needs the path returned here with the names from programEntriesOf, as the entries of
// unpackPackage hold just the wrapping folder.
std::string programTopIn(const std::string& stagingFolder, const ProgramShape& shape, std::string* error) {
    const fs::path staging(stagingFolder);
    if (hasShape(staging, shape)) return staging.string();
    std::error_code ec;
    std::vector<fs::path> top;
    for (const auto& entry : fs::directory_iterator(staging, ec)) top.push_back(entry.path());
    if (top.size() == 1 && fs::is_directory(fs::symlink_status(top[0], ec)) && hasShape(top[0], shape))
        return top[0].string();
    *error = "the package is not a program folder: it needs " + platform::programFileName(shape.client) + ", func/" +
             platform::programFileName(shape.engine) + " and tovasker/ at its top (or in its one top folder)";
    return {};
}

// Sorted because directory order is unspecified, so the swap runs in a repeatable order. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> programEntriesOf(const std::string& top) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(top, ec)) {
        const std::string name = entry.path().filename().string();
        if (!isUserFileName(name)) entries.push_back(name);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool replaceProgramFiles(const std::string& programFolder, const std::string& stagingFolder,
                         const std::vector<std::string>& entries, std::string* error) {
    const fs::path program(programFolder);
    const fs::path work = program / kWorkFolderName;
    const fs::path old = work / kOldName;
    std::error_code ec;
    // An earlier journal must have been recovered before this call: the files its roll-back would
    // need are deleted here.
    removeQuietly(old);
    fs::create_directories(old, ec);
    if (ec) {
        *error = "cannot create " + old.string();
        return false;
    }
    Journal journal;
    for (const std::string& name : entries) journal.entries.emplace_back(name, fs::exists(program / name, ec));
    // Must be on disk before the first move; if it fails, nothing has moved and nothing needs
    // undoing.
    if (!writeJournal(work / kJournalName, journal)) {
        *error = "cannot write the update journal";
        return false;
    }
    // Entry i, counted from 0, is moved aside at step 2i and replaced at 2i+1, and one step
    // follows the commit. With three entries the last step is 6.
    int step = 0;
    for (const auto& [name, hadOld] : journal.entries) {
        if (!stepAllowed(step++)) {
            *error = "stopped for a test";
            return false;  // as a kill would: the journal stays for the next start
        }
        if (hadOld) fs::rename(program / name, old / name, ec);
        // If moving aside failed, the new entry is not moved in, and both kinds of failure meet in
        // the check after it.
        if (!ec) {
            if (!stepAllowed(step++)) {
                *error = "stopped for a test";
                return false;
            }
            fs::rename(fs::path(stagingFolder) / name, program / name, ec);
        }
        if (ec) {
            *error = "cannot replace " + (program / name).string() + ": " + ec.message();
            // The journal still says replacing, so this rolls back the entries moved so far, the
            // failing one included.
            recoverInterruptedUpdate(programFolder);
            return false;
        }
    }
    journal.committed = true;
    // The point of no return: before this write recovery brings back the old version, after it the
    // new one stays.
    if (!writeJournal(work / kJournalName, journal)) {
        *error = "cannot write the update journal";
        recoverInterruptedUpdate(programFolder);
        return false;
    }
    if (!stepAllowed(step)) {
        *error = "stopped for a test";
        return false;  // committed: the next start only cleans up
    }
    recoverInterruptedUpdate(programFolder);  // the committed journal only needs its clean-up
    return true;
}

// May itself be stopped and run again: an entry already put back is gone from the old folder and
// is skipped the second time.
Recovery recoverInterruptedUpdate(const std::string& programFolder, bool removeLeftovers) {
    const fs::path program(programFolder);
    const fs::path work = program / kWorkFolderName;
    const fs::path journalFile = work / kJournalName;
    std::error_code ec;
    if (!fs::exists(journalFile, ec)) {
        // A download or staging folder without a journal never touched the program files.
        if (removeLeftovers && fs::exists(work, ec)) removeQuietly(work);
        return Recovery::Nothing;
    }
    auto journal = readJournal(journalFile);
    if (!journal) {
        // Written by temp-and-rename, so an unreadable journal was damaged from outside:
        // leave everything for a person to look at rather than guess.
        return Recovery::Failed;
    }
    Recovery outcome = Recovery::Completed;
    if (!journal->committed) {
        outcome = Recovery::RolledBack;
        const fs::path old = work / kOldName;
        // Stopped before step 3 with old norvela, old tovasker and new func: norvela is swapped
        // back, tovasker returns from the old folder, and func, not yet moved in, has nothing to
        // remove.
        for (const auto& [name, hadOld] : journal->entries) {
            const fs::path current = program / name;
            if (hadOld) {
                // Not moved aside yet: the old entry is still in place.
                if (!fs::exists(old / name, ec) && !fs::is_symlink(old / name, ec)) continue;
                // The old entry stays in the old folder until the rename, so after a stop between
                // the two the next run finds it and repeats both.
                removeQuietly(current);
                fs::rename(old / name, current, ec);
                // Returning before the clean-up keeps the journal and the old files.
                if (ec) return Recovery::Failed;
            } else {
                removeQuietly(current);
            }
        }
    }
    removeQuietly(work / kStagingName);
    removeQuietly(work / kOldName);
    // Removed after the old files, so that an interrupted clean-up is found again even by a caller
    // that passes removeLeftovers as false.
    fs::remove(journalFile, ec);
    removeQuietly(work);
    return outcome;
}

// Busy is final: falling back to the user folder then would let a second updater run beside the
// first. An empty userFolder means no fallback.
platform::ExclusiveFileLock::Result lockUpdates(platform::ExclusiveFileLock& lock, const std::string& programFolder,
                                                const std::string& userFolder) {
    using Result = platform::ExclusiveFileLock::Result;
    const Result result = lock.tryAcquire((fs::path(programFolder) / kUpdateLockName).string());
    if (result != Result::Failed || userFolder.empty()) return result;
    return lock.tryAcquire((fs::path(userFolder) / kUpdateLockName).string());
}

// The lock stays in scope during the recovery, so an updater starting meanwhile finds the folder
// busy if the lock was acquired.
Recovery recoverUnlessUpdating(const std::string& programFolder) {
    platform::ExclusiveFileLock lock;
    // A folder the client cannot write has no swap of its to finish (the updater never
    // swaps there); only a busy lock means someone else is at work.
    if (lockUpdates(lock, programFolder, {}) == platform::ExclusiveFileLock::Result::Busy) return Recovery::Busy;
    return recoverInterruptedUpdate(programFolder, false);
}

// An empty hook lets all steps run again. The call waits for a hook that is running on another
// thread.
void setSwapStepHookForTests(SwapStepHook hook) {
    std::lock_guard guard(g_hookLock);
    g_swapHook = std::move(hook);
}

}  // namespace norvela::updater
