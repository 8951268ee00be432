// The usage record: one entry per proxied process that ended (who, which exit IP, for
// how long), collected in one process-wide log and sent to "/hang/newpc/record" every
// hour while signed in, at sign-out and at exit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class QTimer;

namespace norvela::vpn {

struct UsageRecord {
    std::string username;  // UTF-8 (converted from the ANSI code page)
    std::string procname;  // UTF-8
    std::string ip;
    std::string area;      // UTF-8: city followed directly by carrier
    std::int64_t begintime = 0;
    std::int64_t timeused = 0;
};

// Builds a record from the client's ANSI texts.
UsageRecord makeUsageRecord(std::string_view ansiUser, std::string_view ansiProcess, std::string_view ip,
                            std::string_view ansiCity, std::string_view ansiCarrier, std::int64_t startTime,
                            std::int64_t goneTime);

// The styled JSON array of the records, as the service takes it.
std::string usageRecordsJson(const std::vector<UsageRecord>& records);

class UsageLog {
public:
    static UsageLog& instance();

    // Sends one flush's JSON text; the reply is not used. Default: the service request.
    using Sender = std::function<void(const std::string& recordJson)>;
    void setSender(Sender sender);

    // At sign-in (window's thread): empties the log and runs one hourly flush timer,
    // the same one however often a user signs in.
    void start(int intervalMs = 3600000);
    // At sign-out and when the window goes (window's thread): stops the timer, flushes.
    void stop();
    // Appends under the log's lock (any thread).
    void add(UsageRecord record);
    // Sends and empties the log; nothing when it is empty. A failed request loses
    // that flush's records.
    void flush();

    bool timerRunning() const;
    std::size_t size() const;

    UsageLog(const UsageLog&) = delete;
    UsageLog& operator=(const UsageLog&) = delete;

private:
    UsageLog();
    ~UsageLog();
    mutable std::mutex m_lock;  // guards m_records and m_sender
    std::vector<UsageRecord> m_records;
    Sender m_sender;
    std::unique_ptr<QTimer> m_timer;  // window's thread only
};

}  // namespace norvela::vpn
