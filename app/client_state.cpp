/*
 * Backs the locked helpers of the single ClientState. Two mutexes split the work: m_errorLock
 * covers the error lines, m_identityLock the identity values, the session id and the base URL. The
 * copy methods return values, so callers go on using them after the lock is released.
 */
#include "app/client_state.h"

namespace norvela {

ClientState& ClientState::instance() {
    static ClientState* state = new ClientState();  // lives until the process ends, never destroyed
    return *state;
}

void ClientState::appendErrorLine(std::string line) {
    std::lock_guard guard(m_errorLock);
    m_errorLines.push_back(std::move(line));
}

std::vector<std::string> ClientState::errorLinesCopy() const {
    std::lock_guard guard(m_errorLock);
    return m_errorLines;
}

std::string ClientState::sessionIdCopy() const {
    std::lock_guard guard(m_identityLock);
    return sessionId;
}

void ClientState::setSessionId(std::string id) {
    std::lock_guard guard(m_identityLock);
    sessionId = std::move(id);
}

// The caller owns the held lock until it is destroyed or unlocked. The mutex is not recursive:
// calling setSessionId() or identityCopy() on the same thread meanwhile would deadlock.
std::unique_lock<std::mutex> ClientState::lockIdentity() const { return std::unique_lock(m_identityLock); }

ClientState::Identity ClientState::identityCopy() const {
    std::lock_guard guard(m_identityLock);
    Identity id;
    id.authName = authName;
    id.oem = oem;
    id.unionId = unionId;
    id.sessionId = sessionId;
    id.userId = userId;
    id.userName = userName;
    id.signedIn = signedIn;
    return id;
}

std::u16string ClientState::apiBaseUrlCopy() const {
    std::lock_guard guard(m_identityLock);
    return apiBaseUrl;
}

void ClientState::setApiBaseUrl(std::u16string url) {
    std::lock_guard guard(m_identityLock);
    apiBaseUrl = std::move(url);
}

}  // namespace norvela
