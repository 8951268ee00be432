// Windows single instance: a named mutex without the "Global\" prefix (so it is per logon
// session) and a named pipe, which is what QLocalServer listens on here.
#include "platform/single_instance.h"

#include "common/text_codec.h"

#include <windows.h>

#include <chrono>
#include <memory>
#include <vector>

namespace norvela::platform {
namespace {

// Keeps one copy of the program per logon session and lets a second copy ask the first to show
// itself. InstanceLock claims a named mutex; when that reports a running copy,
// askRunningCopyToRaise can send a request over the named pipe whose name instanceServerName
// builds. Both ends of the pipe can check that the other process belongs to the same user by
// comparing token SIDs. The folder helpers accept only real directories and stand apart from the
// lock and the pipe.
std::wstring widen(std::string_view ansi) {
    const std::u16string w = ansiToWide(ansi);
    return std::wstring(w.begin(), w.end());
}

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Finds the user SID through the process's token; a process that has ended or can't be opened
// gives an empty result.
std::vector<BYTE> userOfProcess(DWORD pid) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    HANDLE token = nullptr;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return {};
    Handle tokenGuard(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> info(size);
    if (!GetTokenInformation(token, TokenUser, info.data(), size, &size)) return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(info.data());
    const auto* sid = static_cast<const BYTE*>(user->User.Sid);
    // Copies the SID out, as it lies inside info, which is freed on return.
    return std::vector<BYTE>(sid, sid + GetLengthSid(user->User.Sid));
}

bool isCurrentUser(DWORD pid) {
    const auto them = userOfProcess(pid);
    // The emptiness test matters: two failed lookups would otherwise compare equal and pass as the
    // same user.
    return !them.empty() && them == userOfProcess(GetCurrentProcessId());
}

}  // namespace

bool ensurePrivateFolder(const std::string& path) {
    const std::wstring w = widen(path);
    // An existing entry is not an error yet; the attributes below decide whether it is a usable
    // folder.
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    const DWORD attrs = GetFileAttributesW(w.c_str());
    // A junction or symbolic link is refused, since it could lead to a folder somewhere else.
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Stops at the first folder that works, so later candidates aren't created.
std::string firstPrivateFolder(const std::vector<std::string>& candidates) {
    for (const auto& folder : candidates)
        if (ensurePrivateFolder(folder)) return folder;
    return {};
}

// The lock and the pipe are kernel objects here, not files: no folder is needed.
std::string sessionRuntimeFolder() { return {}; }

InstanceLock::~InstanceLock() { release(); }

InstanceLockResult InstanceLock::acquire(std::string_view name) {
    // Gives up a lock already held, so that acquiring again doesn't find this object's own mutex
    // and report a running copy.
    release();
    // A backslash in a mutex name selects a namespace such as Global\, which would widen the lock
    // beyond the session.
    if (name.empty() || name.find('\\') != std::string_view::npos) return InstanceLockResult::Failed;
    const std::wstring wide = widen(name);
    // The mutex is created without being owned, because the existence of its name is the lock.
    // Windows removes the name with the last handle, so a crash frees it too.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
    if (!mutex) return InstanceLockResult::Failed;
    // A valid handle comes back even when the name was taken, so the last error has to tell the
    // cases apart, before another call changes it. That handle is closed, or this copy would keep
    // the name alive after the first one ends.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return InstanceLockResult::AlreadyRunning;
    }
    m_handle = reinterpret_cast<std::intptr_t>(mutex);
    return InstanceLockResult::Acquired;
}

void InstanceLock::release() {
    // Resetting the handle makes repeated calls harmless, such as release followed by the
    // destructor.
    if (m_handle != kNoHandle) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
        m_handle = kNoHandle;
    }
}

std::string instanceServerName(std::string_view name) {
    // Pipe names are machine-wide; the session id keeps each logon session to itself.
    DWORD session = 0;
    // If the call fails, session keeps its 0. For a name of app in session 2 the result is app-2.
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return std::string(name) + "-" + std::to_string(session);
}

RaiseReply askRunningCopyToRaise(const std::string& serverName, int timeoutMs) {
    if (serverName.empty()) return RaiseReply::NoWindow;
    const std::wstring pipe = L"\\\\.\\pipe\\" + widen(serverName);
    // One deadline covers connecting and waiting for the answer, so the retries share the time
    // instead of each starting afresh.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at 0, since a negative remainder turned into a DWORD would be an enormous wait.
        return ms.count() > 0 ? static_cast<DWORD>(ms.count()) : 0;
    };
    Handle handle;
    for (;;) {
        handle.reset(CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (handle.get() != INVALID_HANDLE_VALUE) break;
        // Only a busy pipe is worth waiting for; other errors end the attempt at once. After the
        // wait another client may have taken the free instance, so the loop opens again and may
        // find it busy once more.
        if (GetLastError() != ERROR_PIPE_BUSY || left() == 0 || !WaitNamedPipeW(pipe.c_str(), left()))
            return RaiseReply::NoWindow;
    }
    // Only our own user's copy may answer: a pipe of that name held by anyone else is not it.
    ULONG serverPid = 0;
    if (!GetNamedPipeServerProcessId(handle.get(), &serverPid) || !isCurrentUser(serverPid)) return RaiseReply::NoWindow;
    DWORD written = 0;
    // Six bytes: the five letters and the newline that ends the request.
    if (!WriteFile(handle.get(), "raise\n", 6, &written, nullptr) || written != 6) return RaiseReply::NoWindow;
    std::string answer;
    // Reads until a newline or at least 64 bytes, so a server that keeps sending without one can't
    // hold the loop.
    while (answer.find('\n') == std::string::npos && answer.size() < 64) {
        DWORD available = 0;
        // Looks before reading, because ReadFile on this handle would block until data comes and
        // overrun the deadline.
        if (!PeekNamedPipe(handle.get(), nullptr, 0, nullptr, &available, nullptr)) break;
        if (available == 0) {
            if (left() == 0) break;
            Sleep(20);
            continue;
        }
        char buf[64];
        DWORD n = 0;
        if (!ReadFile(handle.get(), buf, available < sizeof buf ? available : sizeof buf, &n, nullptr) || n == 0) break;
        answer.append(buf, n);
    }
    // The whole answer must match; extra bytes after the newline or a partial reply count as no
    // window.
    return answer == "OK\n" ? RaiseReply::Raised : RaiseReply::NoWindow;
}

// The server's side of the user check; the descriptor has to be the handle of a connected named
// pipe.
bool localPeerIsCurrentUser(std::intptr_t socketDescriptor) {
    ULONG clientPid = 0;
    if (!GetNamedPipeClientProcessId(reinterpret_cast<HANDLE>(socketDescriptor), &clientPid)) return false;
    return isCurrentUser(clientPid);
}

}  // namespace norvela::platform
