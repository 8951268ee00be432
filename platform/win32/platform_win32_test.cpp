// The Windows side of the platform seam, exercised under Wine by the cross build.
#include "platform/crash_dump.h"
#include "platform/file_replace.h"
#include "platform/platform.h"
#include "platform/process_clock.h"
#include "platform/process_list.h"
#include "platform/process_runner.h"
#include "platform/single_instance.h"
#include "platform/udp_socket.h"
#include "platform/win32_handles.h"
#include "platform/window_owner.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

namespace {

// Runs the platform services against real files, processes, pipes, sockets and windows, and checks
// what can be seen from outside. WinsockUp brings Winsock up before the first test and down after
// the last, which the socket tests depend on. The crash and inheritance tests start helper
// programs that must lie in the test program's own folder. For inheritance, a LeakablePipe's write
// handle is named to a probe child, and the bytes that arrive in the pipe show whether the child
// really had it.
class WinsockUp : public ::testing::Environment {
public:
    void SetUp() override {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    void TearDown() override { WSACleanup(); }
};
// The initialiser registers the environment before main starts the tests. GoogleTest owns the
// object from then on, so it must not be deleted here.
const auto* const kWinsock = ::testing::AddGlobalTestEnvironment(new WinsockUp);

TEST(PlatformWin32, ProgramFolderAndClock) {
    const std::string dir = norvela::platform::programDir();
    EXPECT_FALSE(dir.empty());
    // The folder comes without a trailing backslash, and joinPath puts one in.
    EXPECT_NE(dir.back(), '\\');
    EXPECT_EQ(norvela::platform::joinPath("C:\\a", "b.txt"), "C:\\a\\b.txt");
    const auto t = norvela::platform::localTime();
    EXPECT_GE(t.year, 2020);
    // This many seconds falls in September 2020, in step with the year check above.
    EXPECT_GT(norvela::platform::unixTime(), 1600000000);
    const auto age = norvela::platform::processAgeMilliseconds();
    ASSERT_TRUE(age.has_value());
    EXPECT_GE(*age, 0);
    // Two readings may be equal but must not go backwards. A missing second one becomes -1 and
    // fails, since the first is at least 0.
    EXPECT_GE(norvela::platform::processAgeMilliseconds().value_or(-1), *age);
}

TEST(PlatformWin32, LoopbackDatagramsArrive) {
    norvela::platform::UdpSocket a, b;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; localPort() then
    // tells which one it was.
    ASSERT_TRUE(a.bindLoopback(0));
    ASSERT_TRUE(b.bindLoopback(0));
    // A lost datagram ends in a failed check after two seconds instead of a test that hangs.
    ASSERT_TRUE(b.setReceiveTimeout(2000));
    const char msg[] = "{\"code\":5}";
    // The terminating zero is not sent: the array has 11 bytes and 10 go out. The zeroed receive
    // buffer supplies the end of the string when it is compared.
    ASSERT_EQ(a.sendTo(msg, sizeof msg - 1, norvela::platform::UdpAddress::loopback(b.localPort())),
              static_cast<int>(sizeof msg - 1));
    char buf[64] = {};
    norvela::platform::UdpAddress from;
    EXPECT_EQ(b.receiveFrom(buf, sizeof buf, &from), static_cast<int>(sizeof msg - 1));
    EXPECT_EQ(std::string(buf), msg);
    EXPECT_EQ(from.port, a.localPort());
}

TEST(PlatformWin32, ProcessSnapshotHoldsThisProgram) {
    const auto all = norvela::platform::processSnapshot();
    ASSERT_FALSE(all.empty());
    bool found = false;
    // Looks for a part of the name, so the extension does not matter.
    for (const auto& p : all) found = found || p.exeName.find("platform_win32_tests") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_EQ(norvela::platform::programFileName("Kestrune"), "Kestrune.exe");
    const auto ids = norvela::platform::runningProcessIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<std::uint32_t>(::GetCurrentProcessId())), ids.end());
}

TEST(PlatformWin32, ChildProgramsRunWithTheirArguments) {
    // echo is a command of cmd.exe and not a program of its own, so it has to be run through the
    // shell.
    const auto run = norvela::platform::runAndCapture({"cmd.exe", "/c", "echo", "hello"});
    EXPECT_TRUE(run.started);
    EXPECT_NE(run.output.find("hello"), std::string::npos);
    EXPECT_EQ(norvela::platform::runHiddenAndWait({"cmd.exe", "/c", "exit", "3"}), 3);
    // A program that cannot be started has to give kRunFailed, so that callers can tell it from a
    // child's own exit code.
    EXPECT_EQ(norvela::platform::runHiddenAndWait({"no-such-program-here.exe"}), norvela::platform::kRunFailed);
}

TEST(PlatformWin32, ReplacedFileKeepsOldContentOnAFailedWrite) {
    const std::string path = norvela::platform::joinPath(norvela::platform::programDir(), "replace_test.txt");
    ASSERT_TRUE(norvela::platform::replaceFileContent(path, "old"));
    // The hook refuses the first chunk, when the temporary file exists but is still empty; the
    // call must then return false without touching the target.
    norvela::platform::setWriteFaultHookForTests([](std::size_t, std::size_t) { return false; });
    EXPECT_FALSE(norvela::platform::replaceFileContent(path, "new content"));
    // The hook holds for the whole process, so leaving it set would make later replacements fail
    // as well.
    norvela::platform::setWriteFaultHookForTests({});
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "old");
    // Closed first, because Windows does not remove a file that is still open in this way.
    in.close();
    std::remove(path.c_str());
}

// The user's files stay beside the program only inside the user's own %LOCALAPPDATA%;
// any other folder (Program Files, a shared folder) sends them to %LOCALAPPDATA%\Norvela.
TEST(PlatformWin32, UserFilesGoToLocalAppDataUnlessTheProgramIsThere) {
    char buf[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableA("LOCALAPPDATA", buf, MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::string local(buf, n);
    const std::string own = norvela::platform::userDataDir();
    // The call also creates the folder if it is not there yet.
    EXPECT_EQ(own, local + "\\Norvela");
    const std::string inside = local + "\\NorvelaTestProgram";
    // The folder has to exist, because folderIsUsersAlone asks for its attributes. One left by an
    // earlier run serves as well, so the result is not checked.
    CreateDirectoryA(inside.c_str(), nullptr);
    EXPECT_TRUE(norvela::platform::folderIsUsersAlone(inside));
    EXPECT_EQ(norvela::platform::userFilesFolder(inside), inside);
    RemoveDirectoryA(inside.c_str());
    // The name begins with the whole of the local folder's path, but the next character is "O" and
    // not a separator, so it is refused.
    EXPECT_FALSE(norvela::platform::folderIsUsersAlone(local + "Other"));  // a look-alike prefix
    const std::string program = norvela::platform::programDir();
    // A test program that itself lies in the user's local folder would keep its files beside it,
    // so the fallback can only be checked elsewhere.
    if (!norvela::platform::folderIsUsersAlone(program)) {
        EXPECT_EQ(norvela::platform::userFilesFolder(program), own);
    }
}

// The logs are appended to, the updaters' lock is held by one at a time.
TEST(PlatformWin32, AppendedLogAndExclusiveLock) {
    const std::string path = norvela::platform::joinPath(norvela::platform::programDir(), "append_test.txt");
    // Lines left by an earlier run would add to the size expected below.
    std::remove(path.c_str());
    std::uint64_t size = 0;
    ASSERT_TRUE(norvela::platform::appendFileContent(path, "one\n", &size));
    ASSERT_TRUE(norvela::platform::appendFileContent(path, "two\n", &size));
    // Two lines of four bytes each; the line feed is written as it is, with no carriage return
    // added.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(norvela::platform::readOwnFile(path, 100).value_or("<none>"), "one\ntwo\n");
    // A file of 8 bytes is over the limit of 3 and is refused whole, not cut short.
    EXPECT_FALSE(norvela::platform::readOwnFile(path, 3).has_value());
    std::remove(path.c_str());

    const std::string lockPath = norvela::platform::joinPath(norvela::platform::programDir(), "lock_test.lock");
    using Result = norvela::platform::ExclusiveFileLock::Result;
    // Two objects in one process are enough, because the refusal to share applies to each open
    // handle and not to each process.
    norvela::platform::ExclusiveFileLock first, second;
    EXPECT_EQ(first.tryAcquire(lockPath), Result::Acquired);
    EXPECT_EQ(second.tryAcquire(lockPath), Result::Busy);
    first.release();
    EXPECT_EQ(second.tryAcquire(lockPath), Result::Acquired);
    second.release();
    // Releasing the lock leaves its file on disk, and the file can be removed only after the
    // handle is closed.
    std::remove(lockPath.c_str());
}

TEST(PlatformWin32, SecondInstanceLockSeesTheFirstUntilItIsReleased) {
    using norvela::platform::InstanceLock;
    using norvela::platform::InstanceLockResult;
    // The process id keeps test runs going on at the same time from seeing each other's lock.
    const std::string name = "nvtk_wine_test_" + std::to_string(GetCurrentProcessId());
    InstanceLock first, second;
    EXPECT_EQ(first.acquire(name), InstanceLockResult::Acquired);
    EXPECT_EQ(second.acquire(name), InstanceLockResult::AlreadyRunning);
    // The refused attempt must not leave the second object believing that it holds the lock.
    EXPECT_FALSE(second.held());
    first.release();
    EXPECT_EQ(second.acquire(name), InstanceLockResult::Acquired);
    // A name that cannot be used must be reported as a failure, not as another copy running.
    EXPECT_EQ(InstanceLock().acquire("bad\\name"), InstanceLockResult::Failed);
}

// A running copy's pipe, answering one request the way the client's local server does.
TEST(PlatformWin32, LaterCopyAsksTheRunningCopyOverItsPipe) {
    using norvela::platform::RaiseReply;
    const std::string server = norvela::platform::instanceServerName("nvtk_wine_pipe_" + std::to_string(GetCurrentProcessId()));
    ASSERT_FALSE(server.empty());
    EXPECT_EQ(norvela::platform::askRunningCopyToRaise(server, 500), RaiseReply::NoWindow) << "nobody listens yet";
    const std::string pipeName = "\\\\.\\pipe\\" + server;
    // Made before the thread starts, so the client finds the name even if it is quicker than the
    // thread's ConnectNamedPipe call.
    HANDLE pipe = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::string request;
    std::thread answering([&] {
        // A client that connects between the pipe's creation and this call makes it return false
        // with ERROR_PIPE_CONNECTED, which is a good connection all the same.
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
        char buf[64];
        DWORD n = 0;
        // A byte pipe keeps no message borders, so the request may come in pieces and is gathered
        // up to its line feed.
        while (request.find('\n') == std::string::npos && ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0)
            request.append(buf, n);
        DWORD written = 0;
        WriteFile(pipe, "OK\n", 3, &written, nullptr);
        // Waits until the client has read the answer; closing the pipe's server end could throw
        // unread bytes away.
        FlushFileBuffers(pipe);
    });
    EXPECT_EQ(norvela::platform::askRunningCopyToRaise(server, 5000), RaiseReply::Raised);
    // The thread writes to request, so it is joined before the text is compared.
    answering.join();
    CloseHandle(pipe);
    EXPECT_EQ(request, "raise\n");
}

TEST(PlatformWin32, CrashingProgramLeavesADumpFile) {
    const std::string dir = norvela::platform::joinPath(norvela::platform::programDir(),
                                                        "crash_dumps_" + std::to_string(GetCurrentProcessId()));
    // The files are counted below, so dumps from an earlier run under the same process id have to
    // go first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string child = norvela::platform::joinPath(norvela::platform::programDir(), "crash_win32_child.exe");
    const int code = norvela::platform::runHiddenAndWait({child, dir});
    // The child returns 0 only if its write through a null pointer did not fault. Its exit code 2,
    // for a handler that was not installed, shows up below as a missing dump.
    EXPECT_NE(code, 0);
    EXPECT_NE(code, norvela::platform::kRunFailed);
    int dumps = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match only there, so this checks that the name
        // starts with the program's label.
        EXPECT_EQ(name.rfind("DumpDemo_v1.0-", 0), 0u) << name;
        EXPECT_EQ(entry.path().extension(), ".dmp");
        EXPECT_GT(std::filesystem::file_size(entry.path()), 0u);
        ++dumps;
    }
    EXPECT_EQ(dumps, 1);
    std::filesystem::remove_all(dir);
}

// Inheritance: what a child gets of this process's handles.

// A pipe whose write end is inheritable, as a library that knows nothing of our children
// might leave one.
struct LeakablePipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    LeakablePipe() {
        // TRUE makes both ends inheritable, but the tests name only the write end to a child.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        CreatePipe(&read, &write, &sa, 0);
    }
    ~LeakablePipe() {
        if (read) CloseHandle(read);
        if (write) CloseHandle(write);
    }
    std::string hex() const {
        char text[32];
        // Plain hexadecimal without a prefix, the form the probe reads back in base 16.
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(write)));
        return text;
    }
    // Bytes a child wrote to it: its write end is closed here first, so only a child that
    // inherited it could have put any there.
    DWORD written() {
        // Call this once, after the child has ended. Clearing the member keeps the destructor from
        // closing the handle again.
        CloseHandle(write);
        write = nullptr;
        DWORD available = 0;
        // Peeking does not wait. With every write end closed and nothing in the pipe the call
        // fails, and the count stays 0.
        PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr);
        return available;
    }
};

std::string probeProgram() {
    return norvela::platform::joinPath(norvela::platform::programDir(), "handle_probe_win32_child.exe");
}

// Starts the probe with the handles' values and waits for it: plain (every inheritable
// handle goes) or through InheritOnly with the given list.
int runProbe(const std::vector<HANDLE>& named, const std::vector<HANDLE>* only) {
    // Quoted because the program's path may contain spaces. CreateProcessW may write into the
    // command line, so a modifiable string is passed.
    std::wstring line = L"\"" + std::filesystem::path(probeProgram()).wstring() + L"\"";
    for (HANDLE h : named) {
        wchar_t text[32];
        std::swprintf(text, 32, L" %llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h)));
        line += text;
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL ok = FALSE;
    if (only) {
        // The start-up information points into memory this object owns, so it must live until
        // CreateProcessW has returned.
        norvela::platform::InheritOnly inherit(si, *only);
        EXPECT_TRUE(inherit.ok());
        ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit.inheritHandles(),
                            CREATE_NO_WINDOW | inherit.creationFlags(), nullptr, nullptr, inherit.startupInfo(), &pi);
    } else {
        ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    }
    // The probe's result is a mask of at most 15 bits and so never negative, which keeps -1 free
    // for a failed start.
    if (!ok) return -1;
    // If the child is still running after 30 seconds, the exit code read below is STILL_ACTIVE,
    // 259, and not a mask.
    WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

TEST(HandleInheritance, AChildInheritsOnlyTheHandlesItIsGiven) {
    {
        // Started plainly, a child gets every inheritable handle: the probe sees both.
        LeakablePipe a, b;
        // 3 is bit 0 for a and bit 1 for b. This shows that the handles do leak by default,
        // without which the zero counts further down would prove nothing.
        ASSERT_EQ(runProbe({a.write, b.write}, nullptr), 3);
        EXPECT_EQ(a.written(), 1u);
        EXPECT_EQ(b.written(), 1u);
    }
    {
        // Through the list, only the listed one.
        LeakablePipe a, b;
        // The null, the invalid and the repeated entry are dropped, which leaves a's handle as the
        // only one in the list.
        const std::vector<HANDLE> only{a.write, nullptr, INVALID_HANDLE_VALUE, a.write};
        // The exit code is not used: a value that was not inherited may by chance name a handle of
        // the child's own. The pipes decide.
        runProbe({a.write, b.write}, &only);
        EXPECT_EQ(a.written(), 1u);
        EXPECT_EQ(b.written(), 0u);
    }
    {
        // An empty list (nothing valid in it): the child inherits nothing at all.
        LeakablePipe a;
        const std::vector<HANDLE> only{nullptr};
        norvela::platform::InheritOnly none(STARTUPINFOW{sizeof(STARTUPINFOW)}, only);
        // With nothing to pass on, inheritance is off altogether and the plain start-up structure
        // needs no extra creation flag.
        EXPECT_EQ(none.inheritHandles(), FALSE);
        EXPECT_EQ(none.creationFlags(), 0u);
        runProbe({a.write}, &only);
        EXPECT_EQ(a.written(), 0u);
    }
}

// The process services start their children with nothing of the client's but the
// standard handles made for them: a child whose output is captured gets no other handle.
TEST(HandleInheritance, ProgramsStartedByTheClientGetNoneOfItsHandles) {
    LeakablePipe a;
    const auto run = norvela::platform::runAndCapture({probeProgram(), a.hex()});
    ASSERT_TRUE(run.started);
    // An exit code of 0 means that no write went through, which the empty pipe confirms from this
    // side.
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(a.written(), 0u);
    LeakablePipe b;
    EXPECT_EQ(norvela::platform::runHiddenAndWait({probeProgram(), b.hex()}), 0);
    EXPECT_EQ(b.written(), 0u);
}

// The client's sockets and its private handles are never inheritable.
TEST(HandleInheritance, SocketsAndPrivateHandlesAreNotInheritable) {
    norvela::platform::UdpSocket udp;
    ASSERT_TRUE(udp.valid());
    // A Winsock socket is passed as a kernel handle here, so the same inheritance flag can be
    // asked for.
    EXPECT_FALSE(norvela::platform::handleInheritable(reinterpret_cast<HANDLE>(udp.nativeHandle())));
    const SOCKET tcp = norvela::platform::openPrivateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(tcp, INVALID_SOCKET);
    EXPECT_FALSE(norvela::platform::handleInheritable(reinterpret_cast<HANDLE>(tcp)));
    closesocket(tcp);
    // A plain socket is inheritable here: the check above sees the difference.
    const SOCKET plain = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(plain, INVALID_SOCKET);
    EXPECT_TRUE(norvela::platform::handleInheritable(reinterpret_cast<HANDLE>(plain)));
    // The flag can be taken from a socket that is already open, which is how openPrivateSocket
    // copes with systems that refuse the creation flag.
    EXPECT_TRUE(norvela::platform::makePrivate(reinterpret_cast<HANDLE>(plain)));
    EXPECT_FALSE(norvela::platform::handleInheritable(reinterpret_cast<HANDLE>(plain)));
    closesocket(plain);
    EXPECT_FALSE(norvela::platform::makePrivate(nullptr));
}

// A window's process as the system records it.
TEST(WindowOwner, TheSystemNamesTheProcessOfAWindow) {
    EXPECT_EQ(norvela::platform::windowProcessId(0), 0);
    EXPECT_EQ(norvela::platform::windowProcessId(0x7ffffff0), 0);  // no such window
    // STATIC is a class the system provides, so none has to be registered, and a message-only
    // window is never shown on a screen.
    const HWND window = CreateWindowExW(0, L"STATIC", L"owner", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
    // An environment that cannot make windows says nothing about the lookup, so the test is
    // skipped and not failed.
    if (!window) GTEST_SKIP() << "no window can be made here";
    EXPECT_EQ(norvela::platform::windowProcessId(reinterpret_cast<std::uintptr_t>(window)),
              static_cast<std::int64_t>(GetCurrentProcessId()));
    DestroyWindow(window);
}

}  // namespace
