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

std::mutex g_hookLock;  // guards g_hook
WriteFaultHook g_hook;

constexpr std::size_t kChunk = 64;

std::wstring widen(std::string_view ansi) {
    const std::u16string w = ansiToWide(ansi);
    return std::wstring(w.begin(), w.end());
}

bool writeAll(HANDLE file, std::string_view content) {
    WriteFaultHook hook;
    {
        std::lock_guard guard(g_hookLock);
        hook = g_hook;
    }
    std::size_t done = 0;
    while (done < content.size()) {
        if (hook && !hook(done, content.size())) return false;
        const DWORD want = static_cast<DWORD>(std::min(kChunk, content.size() - done));
        DWORD written = 0;
        if (!WriteFile(file, content.data() + done, want, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

}  // namespace

bool replaceFileContent(const std::string& path, std::string_view content) {
    const std::wstring target = widen(path);
    HANDLE file = INVALID_HANDLE_VALUE;
    std::wstring temp;
    // A name nobody else uses: the process id and a counter.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(counter++) + L".tmp";
        file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool written = writeAll(file, content) && FlushFileBuffers(file);
    const bool closed = CloseHandle(file) != FALSE;
    if (!written || !closed ||
        !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

void setWriteFaultHookForTests(WriteFaultHook hook) {
    std::lock_guard guard(g_hookLock);
    g_hook = std::move(hook);
}

}  // namespace norvela::platform
