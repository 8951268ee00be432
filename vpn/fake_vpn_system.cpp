/*
 * Plays a scripted dial on a thread of its own and records what it was asked to do. dial() copies
 * the script, makes its handle the live one and starts a player that hands each step to the
 * callback with the lock released. One condition variable serves both the players' delays and
 * waitScriptDone(). hangUp() and drop() end the live connection through endConnection(), which
 * fires its notices.
 */
#include "vpn/fake_vpn_system.h"

#include <utility>

namespace norvela::vpn {

FakeVpnSystem::~FakeVpnSystem() {
    {
        std::lock_guard guard(m_lock);
        m_stop = true;
    }
    // Notified and joined without the lock: a player needs it to wake and to count itself out.
    m_changed.notify_all();
    for (auto& t : m_players) t.join();
}

void FakeVpnSystem::setScript(std::vector<Step> steps) {
    std::lock_guard guard(m_lock);
    m_script = std::move(steps);
}

FakeVpnSystem::Record FakeVpnSystem::record() {
    std::lock_guard guard(m_lock);
    return m_record;
}

bool FakeVpnSystem::waitScriptDone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    // m_playing is also 0 before the first dial, hence the check for a recorded one. A refused
    // dial starts no player and counts as done.
    return m_changed.wait_for(lock, timeout, [&] { return !m_record.dials.empty() && m_playing == 0; });
}

unsigned FakeVpnSystem::writeEntry(const EntrySettings& settings) {
    std::lock_guard guard(m_lock);
    m_record.entries.push_back(settings);
    return writeEntryResult;
}

unsigned FakeVpnSystem::writeDialParams(const DialParams& params) {
    std::lock_guard guard(m_lock);
    // As the real ones: stored without the password.
    m_record.storedParams.push_back({params.entryName, params.phoneNumber, params.userName, {}});
    return writeDialParamsResult;
}

unsigned FakeVpnSystem::dial(const DialParams& params, StatusCallback callback, ConnectionHandle& handle) {
    std::lock_guard guard(m_lock);
    m_record.dials.push_back({params.entryName, params.phoneNumber, params.userName,
                              std::u16string(params.password.view())});
    m_changed.notify_all();
    handle = m_nextHandle++;
    if (dialResult != 0) return dialResult;
    m_live = handle;
    ++m_playing;
    // The player's first wait needs the lock held here, so the handle is written before any
    // callback runs.
    m_players.emplace_back([this, script = m_script, callback = std::move(callback)] {
        for (const Step& step : script) {
            {
                std::unique_lock lock(m_lock);
                // True only on m_stop; a time-out returns false and means the step is due.
                if (m_changed.wait_for(lock, step.delay, [&] { return m_stop; })) break;
            }
            callback(step.state, step.error);
        }
        std::lock_guard guard(m_lock);
        --m_playing;
        m_changed.notify_all();
    });
    return 0;
}

unsigned FakeVpnSystem::notifyDisconnection(ConnectionHandle handle, std::function<void()> onDisconnected) {
    std::unique_lock lock(m_lock);
    if (handle != m_live) {
        lock.unlock();
        onDisconnected();
        return 0;
    }
    m_notices[handle].push_back(std::move(onDisconnected));
    return 0;
}

// Called with the lock held and returns with it held; the notices run unlocked so that they may
// call back in.
void FakeVpnSystem::endConnection(ConnectionHandle handle, std::unique_lock<std::mutex>& lock) {
    if (m_live == handle) m_live = 0;
    auto notices = std::move(m_notices[handle]);
    m_notices.erase(handle);
    lock.unlock();
    for (auto& n : notices) n();
    lock.lock();
}

void FakeVpnSystem::drop() {
    std::unique_lock lock(m_lock);
    if (m_live) endConnection(m_live, lock);
}

unsigned FakeVpnSystem::hangUp(ConnectionHandle handle) {
    std::unique_lock lock(m_lock);
    m_record.hangUps.push_back(handle);
    // Zero is tested by itself because m_live is 0 when nothing is connected.
    if (handle == 0 || handle != m_live) return staleHangUpResult;
    endConnection(handle, lock);
    return 0;
}

std::u16string FakeVpnSystem::errorText(unsigned code) {
    std::lock_guard guard(m_lock);
    auto it = errorTexts.find(code);
    return it != errorTexts.end() ? it->second : u"fake error " + std::u16string(1, u'0' + code % 10);
}

unsigned FakeVpnSystem::deleteEntry(const std::u16string& entryName) {
    std::lock_guard guard(m_lock);
    m_record.deleted.push_back(entryName);
    return 0;
}

}  // namespace norvela::vpn
