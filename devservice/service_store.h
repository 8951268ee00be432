// The development service's SQLite file: accounts, sessions, pending registrations, device
// process counts, usage records, feedback and notice read marks. Every statement is prepared
// with bound parameters; one connection serves all threads under one lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace norvela::devservice {

struct Account {
    std::int64_t id = 0;
    std::string username;
    std::string phone;
    std::int64_t vipTime = 0;                 // end of membership, Unix seconds; 0 = never bought
    std::optional<std::int64_t> vipOffset;    // demo accounts: the end always lies this far from now
    int purchased = 1;                        // processes the membership allows at once
    std::int64_t lastLogin = 0;
    std::int64_t createdAt = 0;

    std::int64_t vipTimeAt(std::int64_t now) const { return vipOffset ? now + *vipOffset : vipTime; }
    bool neverBought() const { return !vipOffset && vipTime == 0; }
};

struct Session {
    std::int64_t accountId = 0;
    std::string deviceId;
    std::int64_t createdAt = 0;
    std::int64_t lastSeen = 0;
};

struct Registration {
    std::string pictureHash;
    std::string phone;
    std::string smsHash;
    std::int64_t smsSentAt = 0;
    int failedAttempts = 0;
    std::int64_t createdAt = 0;
};

struct NewAccount {
    std::string username;
    std::string phone;
    std::string password;
    std::int64_t vipTime = 0;
    std::optional<std::int64_t> vipOffset;
    int purchased = 1;
};

struct TerminalVerdict {
    bool allowed = false;
    int allCount = 0;    // processes in use on all live devices of the account
    int localCount = 0;  // processes recorded for this device
};

struct UsageRecordRow {
    std::string username;
    std::string procname;
    std::string ip;
    std::string area;
    std::int64_t begintime = 0;
    std::int64_t timeused = 0;
};

struct FeedbackRow {
    std::optional<std::int64_t> accountId;
    std::string deviceId;
    int category = 0;
    std::string gameName;
    std::string gameType;
    std::string content;
};

// A session unused this long is over; the heartbeat keeps an open client's session alive.
inline constexpr std::int64_t kSessionIdleSeconds = 24 * 3600;
// A device that has not reported for this long no longer counts against the purchased number.
inline constexpr std::int64_t kTerminalStaleSeconds = 120;
// Picture and SMS codes of a registration.
inline constexpr std::int64_t kRegistrationSeconds = 30 * 60;

struct UpdateReportRow {
    std::string fromVersion, toVersion, result, detail;
};

class ServiceStore {
public:
    ServiceStore() = default;
    ~ServiceStore();
    ServiceStore(const ServiceStore&) = delete;
    ServiceStore& operator=(const ServiceStore&) = delete;

    // Opens or creates the file and its tables; the error text says why it failed.
    bool open(const std::string& path, std::string* error);

    std::optional<Account> accountByName(std::string_view username);
    std::optional<Account> accountById(std::int64_t id);
    // The account when the password matches.
    std::optional<Account> checkPassword(std::string_view username, std::string_view password);
    // The new id; nothing when the name is taken or the write failed.
    std::optional<std::int64_t> createAccount(const NewAccount& account, std::int64_t now);
    void setLastLogin(std::int64_t accountId, std::int64_t now);
    // Adds time after the later of now and the current end; a demo account's moving end is fixed first.
    bool extendMembership(std::int64_t accountId, std::int64_t seconds, std::int64_t now);

    // A fresh session id (the file keeps only its digest); older sessions of the same
    // account on the same device end.
    std::string createSession(std::int64_t accountId, std::string_view deviceId, std::int64_t now);
    // The live session and marks it used now.
    std::optional<Session> liveSession(std::string_view sessionId, std::int64_t now);
    void endSession(std::string_view sessionId);

    TerminalVerdict checkTerminal(std::int64_t accountId, std::string_view deviceId, int requested, int purchased,
                                  bool membershipActive, std::int64_t now);
    // Marks the device alive and returns the account's count in use.
    int terminalHeartbeat(std::int64_t accountId, std::string_view deviceId, std::int64_t now);
    void clearTerminal(std::int64_t accountId, std::string_view deviceId);

    void putPictureCode(std::string_view cookieHash, std::string_view pictureHash, std::int64_t now);
    std::optional<Registration> registration(std::string_view cookieHash, std::int64_t now);
    void putSmsCode(std::string_view cookieHash, std::string_view phone, std::string_view smsHash, std::int64_t now);
    // Returns the failures so far; the caller drops the registration after too many.
    int countFailure(std::string_view cookieHash);
    void dropRegistration(std::string_view cookieHash);

    bool addUsageRecord(std::int64_t accountId, const UsageRecordRow& row, std::int64_t now);
    bool addFeedback(const FeedbackRow& row, std::int64_t now);
    std::set<std::int64_t> readMarks(std::int64_t accountId);
    // Install results the updater reports; counted per target version and result
    // ("ok", "failed") to see how an update fares.
    bool addUpdateReport(const UpdateReportRow& row, std::int64_t now);
    std::int64_t updateReportCount(std::string_view toVersion, std::string_view result);
    void markRead(std::int64_t accountId, std::int64_t noticeId, std::int64_t now);

    // Rows in one of the service's tables (tests and the start-up summary).
    std::int64_t rowCount(std::string_view table);
    // The stored feedback contents and usage process names, oldest first (tests).
    std::vector<std::string> feedbackContents();
    std::vector<std::string> usageProcessNames();

private:
    std::optional<Account> accountWhere(const char* sql, std::string_view text, std::int64_t number, bool byText);
    int liveCountLocked(std::int64_t accountId, std::string_view exceptDevice, std::int64_t now);

    std::mutex m_dbLock;  // guards m_db: one statement at a time
    sqlite3* m_db = nullptr;
};

}  // namespace norvela::devservice
