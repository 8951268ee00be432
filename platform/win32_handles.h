// Windows: what a child process inherits. A handle or socket the system makes inheritable
// goes to every child started with inheritance on (Qt's QProcess starts every child so),
// where it keeps pipes open, ports bound and files locked after this process let them go,
// and hands them to programs that have no business with them. So the client makes its own
// handles non-inheritable and starts children with an explicit list of the few they need.
#pragma once

#ifdef _WIN32

#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <vector>

namespace norvela::platform {

// A socket no child inherits (WSA_FLAG_NO_HANDLE_INHERIT; where the system lacks that flag,
// a socket made inheritable-off at once). INVALID_SOCKET when the system gives none.
SOCKET openPrivateSocket(int family, int type, int protocol);

// Whether a child started with inheritance on would receive the handle.
bool handleInheritable(HANDLE handle);

// Turns inheritance of the handle off; false when the handle is not a valid one.
bool makePrivate(HANDLE handle);

// Start-up information that lets a child inherit exactly the listed handles
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). Null, invalid, repeated and non-inheritable handles
// are left out of the list. Pass startupInfo() to CreateProcessW with creationFlags() added
// to its flags and inheritHandles() as its bInheritHandles; the object must live until
// CreateProcessW has returned.
class InheritOnly {
public:
    // base: the start-up information the child would otherwise get (copied; its size field
    // is set to the extended one's).
    InheritOnly(const STARTUPINFOW& base, const std::vector<HANDLE>& handles);
    ~InheritOnly();
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;

    // False when the attribute list could not be made: the list is then empty and the
    // child inherits nothing.
    bool ok() const { return m_ok; }
    STARTUPINFOW* startupInfo() { return &m_info.StartupInfo; }
    DWORD creationFlags() const { return m_list.empty() ? 0 : EXTENDED_STARTUPINFO_PRESENT; }
    // TRUE only when there is something to inherit.
    BOOL inheritHandles() const { return m_list.empty() ? FALSE : TRUE; }
    const std::vector<HANDLE>& handles() const { return m_list; }

private:
    STARTUPINFOEXW m_info{};
    std::vector<HANDLE> m_list;
    std::unique_ptr<char[]> m_attributes;
    bool m_ok = true;
};

}  // namespace norvela::platform

#endif  // _WIN32
