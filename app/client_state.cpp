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
    std::lock_guard guard(m_sessionLock);
    return sessionId;
}

void ClientState::setSessionId(std::string id) {
    std::lock_guard guard(m_sessionLock);
    sessionId = std::move(id);
}

}  // namespace norvela
