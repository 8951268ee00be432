// Windows side of the process services: CreateProcessW with a command line quoted from the
// argument vector (so each argument reaches the child whole) and an explicit list of the
// handles the child inherits, Tool Help snapshots for killing a program tree by image name.
#include "platform/process_runner.h"

#include "common/text_codec.h"
#include "platform/win32_handles.h"

#include <windows.h>
#include <tlhelp32.h>

#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace norvela::platform {
namespace {

// Starts child processes from an argument vector and waits for them, captures their output or lets
// them run on; it also ends whole process trees by image name. The run functions all go through
// startProcess, which quotes the arguments into one command line and hands back the process handle
// and pid in a Started. Waiting and exit codes then go through waitForExit. The tree killer takes
// its own snapshot, matches names with wildcardMatch and compares token users before it ends a
// process. Handles are held in RAII wrappers, so early returns close them.
std::wstring widen(std::string_view ansi) {
    const std::u16string w = ansiToWide(ansi);
    return std::wstring(w.begin(), w.end());
}

// Quoting that CommandLineToArgvW and the C runtime undo exactly.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument has to take the quoted path: written bare it would add nothing to the line
    // and the child would see one argument fewer.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    // Each pass counts a run of backslashes and then decides by what follows it, since backslashes
    // are special only in front of a quote. The end of the argument is handled inside the body,
    // which is why the loop has no condition.
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Doubles the run and adds one backslash for the quote itself: one backslash before a
            // quote comes out as 1 * 2 + 1 = 3 backslashes and the quote.
            line.append(backslashes * 2 + 1, L'\\');
            line.push_back(L'"');
        } else {
            line.append(backslashes, L'\\');
            line.push_back(*it);
        }
    }
    line.push_back(L'"');
}

// The first argument is quoted like the rest, because CreateProcessW is given no separate
// application name and takes the program from the start of this line.
std::wstring commandLine(const std::vector<std::string>& args) {
    std::wstring line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line.push_back(L' ');
        appendQuoted(line, widen(args[i]));
    }
    return line;
}

// unique_ptr skips the deleter for null but not for INVALID_HANDLE_VALUE, which CreateFileW and
// the snapshot call return on failure, so that value is filtered here.
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// While the process handle is open, Windows does not give the pid to another process.
struct Started {
    Handle process;
    DWORD pid = 0;
};

// An inheritable copy of one of this process's private handles, for one child's start.
Handle inheritableCopy(HANDLE handle) {
    HANDLE copy = nullptr;
    // The copy is marked inheritable (TRUE) and the original is left as it was, so closing the
    // copy ends the exposure.
    if (!handle || !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                                    DUPLICATE_SAME_ACCESS))
        return Handle();
    return Handle(copy);
}

// stdoutWrite: the write end of a capture pipe (private to this process), or null. The
// child inherits only the standard handles made for it here, never another handle of this
// process (PROC_THREAD_ATTRIBUTE_HANDLE_LIST); without a capture it inherits nothing.
bool startProcess(const std::vector<std::string>& args, const RunOptions& options, HANDLE stdoutWrite, Started& out) {
    if (args.empty() || args.front().empty()) return false;
    std::wstring line = commandLine(args);
    // CreateProcessW may write into its command line, so it gets a mutable, terminated copy
    // instead of the string's own storage.
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    // The window is hidden only when the output is detached and showWindow is off; the other
    // combinations show it.
    si.wShowWindow = (options.showWindow || !options.detachOutput) ? SW_SHOW : SW_HIDE;
    Handle childInput;
    Handle childOutput;
    if (stdoutWrite) {
        // The child's standard input is the null device, so a program that reads input sees end of
        // file at once instead of waiting.
        Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr));
        // Inheritable only for the moment of the start, and only these two.
        childInput = inheritableCopy(nul.get());
        childOutput = inheritableCopy(stdoutWrite);
        if (!childInput || !childOutput) return false;
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdInput = childInput.get();
        si.hStdOutput = childOutput.get();
        // Errors share the output's pipe, so the captured text holds both streams in the order
        // they were written.
        si.hStdError = childOutput.get();
    }
    InheritOnly inherit(si, {childInput.get(), childOutput.get()});
    // The standard handles set above are of no use to a child that doesn't inherit them, so a
    // capture without inheritance counts as a failed start.
    if (stdoutWrite && !inherit.inheritHandles()) return false;
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (options.detachOutput ? CREATE_NO_WINDOW : CREATE_NEW_CONSOLE) |
                        inherit.creationFlags();
    const std::wstring dir = widen(options.workDir);
    PROCESS_INFORMATION pi{};
    // With a null environment the child gets this process's own, and an empty workDir passes null
    // so that it starts in this process's current folder.
    if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, inherit.inheritHandles(), flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), inherit.startupInfo(), &pi)) {
        return false;
    }
    // The primary thread's handle isn't needed and is closed here; the process handle passes to
    // the caller through out.
    CloseHandle(pi.hThread);
    out.process.reset(pi.hProcess);
    out.pid = pi.dwProcessId;
    return true;
}

// Exit codes are unsigned, so large ones turn negative in the cast: 0xC0000005 comes back as
// -1073741819.
int waitForExit(HANDLE process) {
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return kRunFailed;
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) return kRunFailed;
    return static_cast<int>(code);
}

// Case-insensitive match of the whole text, where * stands for any run and ? for one character.
// Only the last star is remembered: on a mismatch it swallows one more character and matching
// resumes behind it. For *b against abcb, the star first takes a, b matches, c doesn't, and the
// star grows to abc before the last b matches.
bool wildcardMatch(const wchar_t* pattern, const wchar_t* text) {
    const wchar_t* star = nullptr;
    const wchar_t* resume = nullptr;
    while (*text) {
        if (*pattern == L'*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == L'?' || towlower(*pattern) == towlower(*text)) {
            ++pattern;
            ++text;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == L'*') ++pattern;
    // The text is used up, so the match holds only if nothing but stars was left in the pattern.
    return *pattern == L'\0';
}

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<BYTE> processUser(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    Handle tokenGuard(token);
    DWORD size = 0;
    // This first call is expected to fail; it is made for the needed buffer size, which it leaves
    // in size.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> info(size);
    if (!GetTokenInformation(token, TokenUser, info.data(), size, &size)) return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(info.data());
    // The SID pointer leads into the info buffer, so its bytes are copied out before that buffer
    // is freed.
    const DWORD sidLen = GetLengthSid(user->User.Sid);
    const auto* sid = static_cast<const BYTE*>(user->User.Sid);
    return std::vector<BYTE>(sid, sid + sidLen);
}

// A process that can't be opened, or whose user can't be read, counts as another user's.
bool sameUser(DWORD pid, const std::vector<BYTE>& me) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    const auto user = processUser(process.get());
    return !user.empty() && user == me;
}

}  // namespace

int runHiddenAndWait(const std::vector<std::string>& args, const RunOptions& options) {
    Started child;
    if (!startProcess(args, options, nullptr, child)) return kRunFailed;
    return waitForExit(child.process.get());
}

int runHiddenAndWaitAtMost(const std::vector<std::string>& args, int timeoutMs, const RunOptions& options,
                           bool* timedOut) {
    if (timedOut) *timedOut = false;
    Started child;
    if (!startProcess(args, options, nullptr, child)) return kRunFailed;
    // A negative timeout becomes 0, which checks the child once without waiting; cast directly, -1
    // would mean an endless wait.
    const DWORD wait = WaitForSingleObject(child.process.get(), static_cast<DWORD>(timeoutMs < 0 ? 0 : timeoutMs));
    if (wait == WAIT_TIMEOUT) {
        if (timedOut) *timedOut = true;
        // Termination only begins here, so the wait below still has to see the process end. The
        // code returned is then normally 1, or the child's own if it finished just before.
        TerminateProcess(child.process.get(), 1);
    }
    return waitForExit(child.process.get());
}

// The process handle closes on return while the child runs on. Pids are unsigned 32-bit values, so
// -1 can't be mistaken for one.
std::int64_t runHidden(const std::vector<std::string>& args, const RunOptions& options) {
    Started child;
    if (!startProcess(args, options, nullptr, child)) return -1;
    return static_cast<std::int64_t>(child.pid);
}

CapturedRun runAndCapture(const std::vector<std::string>& args, const RunOptions& options) {
    CapturedRun result;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return result;  // both ends private
    Handle readGuard(readEnd);
    Handle writeGuard(writeEnd);
    Started child;
    // The inheritable copy of the write end is already closed when this returns, which leaves
    // writeEnd as the last one in this process.
    const bool started = startProcess(args, options, writeEnd, child);
    writeGuard.reset();  // only the child holds the write end now: its exit ends the reads
    if (!started) return result;
    result.started = true;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) result.output.append(buf, n);
    // The exit is awaited after the pipe has been drained: a child that fills the pipe blocks
    // until someone reads, so waiting first could hang both sides.
    result.exitCode = waitForExit(child.process.get());
    return result;
}

// Ends the matching processes and their descendants, as far as they belong to the current user,
// and returns how many terminations succeeded.
int killProcessTreeByImageName(std::string_view imagePattern) {
    if (imagePattern.empty()) return 0;
    const std::wstring pattern = widen(imagePattern);
    Handle self(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
    const auto me = self ? processUser(self.get()) : std::vector<BYTE>();
    // Without this process's own SID there is nothing to compare others with, so nothing is
    // killed.
    if (me.empty()) return 0;
    const DWORD selfPid = GetCurrentProcessId();

    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return 0;
    std::multimap<DWORD, DWORD> children;
    std::set<DWORD> roots;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        // Neither the idle process nor this one can become a root or a child in the tree.
        if (entry.th32ProcessID == 0 || entry.th32ProcessID == selfPid) continue;
        children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
        if (wildcardMatch(pattern.c_str(), entry.szExeFile)) roots.insert(entry.th32ProcessID);
    }

    // Collects the tree with an explicit stack. With 10 as root, 20 its child and 30 the child of
    // 20, the set ends as 10, 20 and 30.
    std::set<DWORD> doomed;
    std::vector<DWORD> pending(roots.begin(), roots.end());
    while (!pending.empty()) {
        const DWORD pid = pending.back();
        pending.pop_back();
        // The failed insert also ends loops: a parent pid may have been reused, so the links need
        // not form a proper tree.
        if (pid == selfPid || !doomed.insert(pid).second) continue;
        auto [from, to] = children.equal_range(pid);
        for (auto it = from; it != to; ++it) pending.push_back(it->second);
    }
    int killed = 0;
    for (const DWORD pid : doomed) {
        // The user is checked for each process, so another user's child is spared even under a
        // matching root; its own descendants are still considered.
        if (!sameUser(pid, me)) continue;
        Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
        if (process && TerminateProcess(process.get(), 1)) ++killed;
    }
    return killed;
}

// Windows has no such scopes: the engine there needs none.
std::vector<std::string> inDelegatedScope(std::vector<std::string> command) { return command; }

}  // namespace norvela::platform
