// A VPN system with scripted states, for the dialer's and the window's tests: a dial
// plays its script on a thread of its own, as the system's callback thread would, and
// every call is recorded.
#pragma once

#include "vpn/vpn_system.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace norvela::vpn {

class FakeVpnSystem : public VpnSystem {
public:
    struct Step {
        unsigned state = 0;
        unsigned error = 0;
        std::chrono::milliseconds delay{0};
    };

    ~FakeVpnSystem() override;

    // --- Script (set before dialling) ---
    void setScript(std::vector<Step> steps);
    unsigned writeEntryResult = 0;
    unsigned writeDialParamsResult = 0;
    unsigned dialResult = 0;
    // Result of hang-ups of a handle that is not (or no longer) a live dial.
    unsigned staleHangUpResult = 6;
    std::map<unsigned, std::u16string> errorTexts;

    // Ends a live connection as a drop would (the disconnection notice fires).
    void drop();

    // --- What happened ---
    // A dial's parameters as the test sees them (the password as a plain text: tests only).
    struct RecordedParams {
        std::u16string entryName, phoneNumber, userName, password;
    };
    struct Record {
        std::vector<EntrySettings> entries;
        std::vector<RecordedParams> storedParams;
        std::vector<RecordedParams> dials;  // as handed to dial()
        std::vector<ConnectionHandle> hangUps;
        std::vector<std::u16string> deleted;
    };
    Record record();
    // Waits until a dial has come and its script has been played (false on time-out).
    bool waitScriptDone(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    unsigned writeEntry(const EntrySettings& settings) override;
    unsigned writeDialParams(const DialParams& params) override;
    unsigned dial(const DialParams& params, StatusCallback callback, ConnectionHandle& handle) override;
    unsigned notifyDisconnection(ConnectionHandle handle, std::function<void()> onDisconnected) override;
    unsigned hangUp(ConnectionHandle handle) override;
    std::u16string errorText(unsigned code) override;
    unsigned deleteEntry(const std::u16string& entryName) override;

private:
    void endConnection(ConnectionHandle handle, std::unique_lock<std::mutex>& lock);

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Step> m_script;
    Record m_record;
    ConnectionHandle m_nextHandle = 0x100;
    ConnectionHandle m_live = 0;
    std::map<ConnectionHandle, std::vector<std::function<void()>>> m_notices;
    std::vector<std::thread> m_players;
    bool m_stop = false;
    int m_playing = 0;
};

}  // namespace norvela::vpn
