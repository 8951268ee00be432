// Windows side of the safe file replacement: a new file beside the target, flushed, then
// MoveFileExW with MOVEFILE_REPLACE_EXISTING, which swaps the name in one step.
#include "platform/file_replace.h"

#include "common/text_codec.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

namespace norvela::platform {
namespace {

// Replaces, appends to and reads files through Win32 handles, and holds a lock by keeping a file
// open. A replacement runs under g_writeLock: it sweeps leftover temporary files, writes a new one
// in chunks, and renames it over the target only once the write, the flush and the close have all
// succeeded. Appending, reading and locking open the path without following a link, then refuse
// links and folders by the attributes of the opened handle. The two hooks let tests fail a write
// or step in just before the rename.
std::mutex g_hookLock;  // guards g_hook and g_beforeRename
WriteFaultHook g_hook;
BeforeRenameHook g_beforeRename;

// One writer at a time in this process, so a temporary file named with this process's id
// that is there when a write starts was left by an earlier, failed one.
std::mutex g_writeLock;

// The write hook is asked before each chunk, so 150 bytes go out as 64, 64 and 22, with the hook
// seeing 0, 64 and 128 bytes done.
constexpr std::size_t kChunk = 64;

// Copies unit by unit, which keeps surrogate pairs intact because wchar_t is 16 bits wide on
// Windows.
std::wstring widen(std::string_view ansi) {
    const std::u16string w = ansiToWide(ansi);
    return std::wstring(w.begin(), w.end());
}

// Empty content is a success without a write or a hook call, so a file can be replaced by an empty
// one.
bool writeAll(HANDLE file, std::string_view content) {
    WriteFaultHook hook;
    {
        // The hook is copied under the lock and called outside it, so a hook may set another one
        // without deadlock; the change counts from the next write on.
        std::lock_guard guard(g_hookLock);
        hook = g_hook;
    }
    std::size_t done = 0;
    while (done < content.size()) {
        if (hook && !hook(done, content.size())) return false;
        const DWORD want = static_cast<DWORD>(std::min(kChunk, content.size() - done));
        DWORD written = 0;
        // A write that takes no bytes counts as failed, since the loop would otherwise never
        // advance.
        if (!WriteFile(file, content.data() + done, want, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

bool processIsGone(DWORD pid) {
    if (pid == GetCurrentProcessId()) return true;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    // Any other error, such as access denied, leaves open that the process runs, so its file is
    // kept.
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    // A process object outlives its process while somebody holds a handle to it, so opening it
    // proves nothing. The zero timeout only asks whether it has ended.
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// Removes "<target>.<pid>.<n>.tmp" files whose writer no longer runs.
void removeStaleTemps(const std::wstring& target) {
    const auto slash = target.find_last_of(L"\\/");
    // The folder keeps its trailing separator, because the search returns bare file names and the
    // deletion needs the full path again.
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : target.substr(0, slash + 1);
    const std::wstring name = slash == std::wstring::npos ? target : target.substr(slash + 1);
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((target + L".*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring file = found.cFileName;
        // The search pattern is matched against short file names too, so the long name is checked
        // again here.
        if (file.size() <= name.size() + 1 || file.compare(0, name.size() + 1, name + L".") != 0) continue;
        const std::wstring rest = file.substr(name.size() + 1);  // "<pid>.<n>.tmp"
        const auto dot = rest.find(L'.');
        // The first character that is not a digit must be the first dot: "412.7.tmp" gives process
        // 412, while "old.tmp" is skipped.
        if (dot == 0 || dot == std::wstring::npos || dot > 10 ||
            rest.find_first_not_of(L"0123456789") != dot)
            continue;
        const DWORD pid = static_cast<DWORD>(std::stoul(rest.substr(0, dot)));
        if (processIsGone(pid)) DeleteFileW((folder + file).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

}  // namespace

// Both hooks run while g_writeLock is held, and that mutex is not recursive, so a hook must not
// call this function.
bool replaceFileContent(const std::string& path, std::string_view content, FileAccess) {
    // Files here inherit the folder's access list, which is the user's own in the
    // program's data folder; there is no mode to set.
    std::lock_guard writing(g_writeLock);
    const std::wstring target = widen(path);
    // Must come before this call makes its own file, since processIsGone reports this process's id
    // as gone.
    removeStaleTemps(target);
    HANDLE file = INVALID_HANDLE_VALUE;
    std::wstring temp;
    // A name nobody else uses: the process id and a counter.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        // Staying in the target's folder keeps the rename on one volume; the flags used below do
        // not allow a copy to another.
        temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(counter++) + L".tmp";
        file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // A taken name moves on to the next counter value. Another error, such as a missing
        // folder, would meet every name alike, so it ends the call.
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    if (file == INVALID_HANDLE_VALUE) return false;
    // Flushed before the rename, so that the target's name does not come to lead to data still
    // held only in the cache.
    const bool written = writeAll(file, content) && FlushFileBuffers(file);
    // Closed even after a failed write: the handle shares nothing, so neither the rename nor the
    // deletion could get at the file while it is open.
    const bool closed = CloseHandle(file) != FALSE;
    BeforeRenameHook beforeRename;
    {
        std::lock_guard guard(g_hookLock);
        beforeRename = g_beforeRename;
    }
    if (written && closed && beforeRename) beforeRename();
    if (!written || !closed ||
        !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

// With FILE_APPEND_DATA and no general write right, each write lands at the current end of the
// file, also with other writers about. After a failure, the bytes already appended stay.
bool appendFileContent(const std::string& path, std::string_view content, std::uint64_t* sizeAfter) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused.
    HANDLE file = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = GetFileInformationByHandle(file, &info) &&
              !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
    std::size_t done = 0;
    while (ok && done < content.size()) {
        DWORD written = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 20));
        if (!WriteFile(file, content.data() + done, want, &written, nullptr) || written == 0) ok = false;
        else done += written;
    }
    LARGE_INTEGER size{};
    // The size is left untouched on failure, and a failed size query does not turn a good append
    // into a failed one.
    if (ok && sizeAfter && GetFileSizeEx(file, &size)) *sizeAfter = static_cast<std::uint64_t>(size.QuadPart);
    CloseHandle(file);
    return ok;
}

// An empty file gives an empty string; nullopt stands for a file that could not be opened, was
// refused or was not read in full.
std::optional<std::string> readOwnFile(const std::string& path, std::size_t maxBytes) {
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::string> out;
    BY_HANDLE_FILE_INFORMATION info{};
    LARGE_INTEGER size{};
    // The limit is inclusive and checked before the buffer is made: 8 bytes pass with maxBytes 8
    // and are refused with 7.
    if (GetFileInformationByHandle(file, &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
        GetFileSizeEx(file, &size) && size.QuadPart >= 0 && static_cast<std::uint64_t>(size.QuadPart) <= maxBytes) {
        std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
        std::size_t done = 0;
        bool ok = true;
        while (ok && done < text.size()) {
            DWORD got = 0;
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
            // No bytes before the expected size means the file has shrunk since it was measured;
            // the partial text is dropped.
            if (!ReadFile(file, text.data() + done, want, &got, nullptr) || got == 0) ok = false;
            else done += got;
        }
        if (ok) out = std::move(text);
    }
    CloseHandle(file);
    return out;
}

ExclusiveFileLock::~ExclusiveFileLock() { release(); }

// A lock already held is let go first, so a failed call leaves this object holding none. The open
// handle is the lock, not the file, which stays on disk and blocks nobody later.
ExclusiveFileLock::Result ExclusiveFileLock::tryAcquire(const std::string& path) {
    release();
    // No sharing: a second open, in this process or another, fails until this handle goes.
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? Result::Busy : Result::Failed;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(file);
        return Result::Failed;
    }
    m_handle = reinterpret_cast<std::intptr_t>(file);
    return Result::Acquired;
}

// May be called repeatedly. Resetting m_handle keeps a second call from closing a handle value the
// system has since given to something else.
void ExclusiveFileLock::release() {
    if (m_handle == kNoHandle) return;
    CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = kNoHandle;
}

void setWriteFaultHookForTests(WriteFaultHook hook) {
    std::lock_guard guard(g_hookLock);
    g_hook = std::move(hook);
}

void setBeforeRenameHookForTests(BeforeRenameHook hook) {
    std::lock_guard guard(g_hookLock);
    g_beforeRename = std::move(hook);
}

}  // namespace norvela::platform
