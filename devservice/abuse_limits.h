// Limits that keep one client from wearing the service down: a back-off after failed
// sign-ins (per account and per client) and per-device daily quotas.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace norvela::devservice {

class SignInThrottle {
public:
    // Failures a key may have before it must wait; the wait then doubles with each further
    // failure, from kFirstWaitSeconds up to kMaxWaitSeconds. A key without a failure for
    // kForgetSeconds starts again.
    SignInThrottle(int accountFailures = 5, int clientFailures = 20) : m_accountFree(accountFailures), m_clientFree(clientFailures) {}
    static constexpr std::int64_t kFirstWaitSeconds = 30;
    static constexpr std::int64_t kMaxWaitSeconds = 300;
    static constexpr std::int64_t kForgetSeconds = 900;

    // Seconds until the account or the client may try again; 0 when it may now.
    std::int64_t waitSeconds(const std::string& account, const std::string& client, std::int64_t now);
    void failed(const std::string& account, const std::string& client, std::int64_t now);
    // The account's password was right: its count starts again. The client's stays, so
    // an account of one's own does not reset a guessing run over others.
    void succeeded(const std::string& account);

private:
    struct Failures {
        int count = 0;
        std::int64_t last = 0;
    };
    std::int64_t waitOf(std::map<std::string, Failures>& map, const std::string& key, int free, std::int64_t now);

    int m_accountFree;
    int m_clientFree;
    std::mutex m_lock;  // guards both maps
    std::map<std::string, Failures> m_accounts;
    std::map<std::string, Failures> m_clients;
};

class DailyQuota {
public:
    explicit DailyQuota(std::int64_t perDay) : m_perDay(perDay) {}
    // Takes `amount` from the device's allowance of the day (China time) of `now`; false,
    // taking nothing, when the rest of the allowance is smaller.
    bool take(const std::string& deviceId, std::int64_t amount, std::int64_t now);

private:
    std::int64_t m_perDay;
    std::mutex m_lock;  // guards m_used
    std::map<std::pair<std::string, std::int64_t>, std::int64_t> m_used;
};

}  // namespace norvela::devservice
