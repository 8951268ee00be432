// The one process-wide state of the client: stored options, the signed-in session,
// identity and header values, the service base URL, the program folder and the error
// lines of this run. Members are public; the few written from several threads are
// reached through the locked helpers below.
#pragma once

#include "common/secret_text.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace norvela {

class ClientState {
public:
    static ClientState& instance();

    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;

    // --- Options stored in the settings file ---
    std::string connectMode;       // "connect_mode"
    std::string savePass = "1";    // "savepass"
    std::string userName;          // "username"
    std::string password;          // "passwd" (clear in memory, scrambled on disk)
    int firstTime = 0;             // "firsttime"
    int lineType = 1;              // "linetype"
    int runMode = 1;               // "runmode"
    bool useVirtualMac = false;    // "usevirtualmac"
    bool hideToTask = false;       // "hidetotask"
    bool reuseIp = false;          // "reuseip"

    // --- Account and session (not stored) ---
    std::u16string accountName;
    std::string sessionId;
    std::string userId;
    int signedIn = 0;
    std::int64_t vipTime = 0;
    std::int64_t serverTime = 0;
    std::uint32_t signInTick = 0;

    // --- Identity, headers and service ---
    std::string authName;
    std::string oem;
    std::string deviceId;
    std::string unionId;
    std::u16string apiBaseUrl;
    std::string programDir;

    // Header lines of the last request and the pairs "tl-sign" is computed from.
    // Written by concurrent requests: take headerLock around every read and write.
    std::mutex headerLock;
    std::vector<std::string> headerValues = std::vector<std::string>(11);
    std::map<std::string, std::string> headerSigningMap;

    // Error lines gathered during the run; appended from several threads.
    void appendErrorLine(std::string line);
    std::vector<std::string> errorLinesCopy() const;

    // Session values read and replaced on different threads (sign-in worker, sign-out,
    // request workers) go through these.
    std::string sessionIdCopy() const;
    void setSessionId(std::string id);

    // The identity the signed header lines are built from (authName, oem, unionId,
    // signedIn, sessionId, userId, userName), deviceId (no device, no shared cookies) and
    // apiBaseUrl are written on the window's and the start-up loader's threads while
    // requests on other threads read them. Writers hold lockIdentity() around each change;
    // readers off the writing thread take one of the copies below (or the lock), so a
    // request never mixes two users or two URLs.
    [[nodiscard]] std::unique_lock<std::mutex> lockIdentity() const;
    struct Identity {
        std::string authName, oem, unionId, sessionId, userId, userName;
        int signedIn = 0;
    };
    Identity identityCopy() const;
    std::u16string apiBaseUrlCopy() const;
    void setApiBaseUrl(std::u16string url);

    // --- Members owned by later features are added below, each with its owner's note ---

    // Engine link (engine/app_catalogue.h): the service's program catalogue and the
    // programs the user chose, keyed by program name (ANSI code page, byte order).
    // Filled by the start-up loader before the window uses them; the window's thread
    // afterwards.
    struct AppEntry {
        int kind = 0;  // AppKind: 1 games, 2 simulators, 3 browsers
        bool visible = true;
        std::string name;
        std::string group;
        std::vector<std::string> trueNames;
        std::vector<std::string> exeNames;
    };
    std::map<std::string, AppEntry> appCatalogue;
    std::map<std::string, AppEntry> chosenApps;
    // Saved program choice: a JSON array of names, as read from "brevornproxy.txt".
    std::string chosenAppNames;

    // Sign-in, registration, pay page (ui/main/login_dlg_signin.cpp, _account.cpp).
    // "unclick" while no sign-in runs, "click" while one does; window's thread only.
    std::string signInState = "unclick";
    // Purchased device count from the sign-in and user-information replies.
    int purchasedCount = 0;
    // Registration form values, written by the click on the window's thread (the worker
    // gets copies). The reply travels with the worker's message; regReply keeps the last
    // one on the window's thread.
    std::u16string regPassword, regPhone, regPictureCode, regSmsCode;
    std::string regReply;
    // Arguments of the pay page's last alipay_Jump call (window's thread only).
    std::u16string jsArg1, jsArg2;
    // Connection texts, window's thread only: workers carry their texts in their message
    // and the handler stores them here.
    std::u16string connectStatusText;
    std::u16string connectErrorText;

    // VPN (vpn/vpn_connection.h). What the connect button dials: the server address
    // chosen from the lines and the credentials taken at the click (window's thread).
    std::string vpnServer, vpnUser;
    SecretAnsi vpnPassword;  // from the click until the connect thread takes it
    // The dialer of the current or last attempt without its password, and the handle of
    // its dial, which a hang-up uses. Written by connect threads: take vpnLock.
    struct VpnDialerCopy {
        std::u16string entryName, phoneNumber, userName;
        int protocol = 0;
        std::uintptr_t handle = 0;
    };
    std::mutex vpnLock;
    VpnDialerCopy vpnDialer;

private:
    ClientState() = default;

    mutable std::mutex m_errorLock;
    std::vector<std::string> m_errorLines;
    mutable std::mutex m_identityLock;  // guards the identity members, sessionId, apiBaseUrl
};

}  // namespace norvela
