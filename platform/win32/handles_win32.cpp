// Windows: private sockets and handles, and children that inherit only what they are given.
#include "platform/win32_handles.h"

#include <algorithm>

namespace norvela::platform {

SOCKET openPrivateSocket(int family, int type, int protocol) {
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s != INVALID_SOCKET) return s;
    // Systems before Windows 7 SP1 refuse the flag (WSAEINVAL): made, then taken back.
    if (::WSAGetLastError() != WSAEINVAL) return INVALID_SOCKET;
    s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) makePrivate(reinterpret_cast<HANDLE>(s));
    return s;
}

bool handleInheritable(HANDLE handle) {
    DWORD flags = 0;
    return handle && handle != INVALID_HANDLE_VALUE && ::GetHandleInformation(handle, &flags) &&
           (flags & HANDLE_FLAG_INHERIT) != 0;
}

bool makePrivate(HANDLE handle) {
    return handle && handle != INVALID_HANDLE_VALUE && ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
}

InheritOnly::InheritOnly(const STARTUPINFOW& base, const std::vector<HANDLE>& handles) {
    m_info.StartupInfo = base;
    m_info.StartupInfo.cb = sizeof m_info;
    for (HANDLE h : handles)
        if (handleInheritable(h) && std::find(m_list.begin(), m_list.end(), h) == m_list.end()) m_list.push_back(h);
    if (m_list.empty()) {
        // Nothing to inherit: the plain start-up information, inheritance off.
        m_info.StartupInfo.cb = sizeof(STARTUPINFOW);
        return;
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    m_attributes = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_attributes.get());
    const bool made = ::InitializeProcThreadAttributeList(list, 1, 0, &size);
    if (!made || !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, m_list.data(),
                                              m_list.size() * sizeof(HANDLE), nullptr, nullptr)) {
        // The child then inherits nothing at all rather than everything.
        if (made) ::DeleteProcThreadAttributeList(list);
        m_attributes.reset();
        m_list.clear();
        m_info.StartupInfo.cb = sizeof(STARTUPINFOW);
        m_ok = false;
        return;
    }
    m_info.lpAttributeList = list;
}

InheritOnly::~InheritOnly() {
    if (m_attributes) ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_attributes.get()));
}

}  // namespace norvela::platform
