/*
 * Collects usage records in one process-wide log and passes them on as JSON in batches. Records
 * built by makeUsageRecord() wait in the log until flush(), reached from the timer, from stop() or
 * by a direct call, takes them all and gives the text to the current sender. The lock covers the
 * records and the sender but not the timer. start() empties the log first, so whatever is still to
 * be sent has to be flushed before it.
 */
#include "vpn/usage_record.h"

#include "common/text_codec.h"
#include "service/endpoints.h"

#include <QCoreApplication>
#include <QTimer>

#include <json/json.h>

#include <algorithm>

namespace norvela::vpn {

UsageRecord makeUsageRecord(std::string_view ansiUser, std::string_view ansiProcess, std::string_view ip,
                            std::string_view ansiCity, std::string_view ansiCarrier, std::int64_t startTime,
                            std::int64_t goneTime) {
    UsageRecord r;
    r.username = ansiToUtf8(ansiUser);
    r.procname = ansiToUtf8(ansiProcess);
    r.ip = std::string(ip);
    r.area = ansiToUtf8(std::string(ansiCity) + std::string(ansiCarrier));
    r.begintime = startTime;
    // A clock set back would give a negative time: started at 100 and gone at 40 is -60, stored as
    // 0.
    r.timeused = std::max<std::int64_t>(0, goneTime - startTime);
    return r;
}

std::string usageRecordsJson(const std::vector<UsageRecord>& records) {
    Json::Value array(Json::arrayValue);
    for (const UsageRecord& r : records) {
        Json::Value v(Json::objectValue);
        v["username"] = r.username;
        v["procname"] = r.procname;
        v["ip"] = r.ip;
        v["area"] = r.area;
        v["begintime"] = static_cast<Json::Int64>(r.begintime);
        v["timeused"] = static_cast<Json::Int64>(r.timeused);
        array.append(v);
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, array);
}

UsageLog& UsageLog::instance() {
    static UsageLog* log = new UsageLog();  // lives until the process ends
    return *log;
}

UsageLog::UsageLog()
    // Off the window's thread, on a counted worker that the exit waits for.
    : m_sender([](const std::string& json) { startUsageRecordsSend(json); }) {}

UsageLog::~UsageLog() = default;

void UsageLog::setSender(Sender sender) {
    std::lock_guard guard(m_lock);
    m_sender = std::move(sender);
}

void UsageLog::start(int intervalMs) {
    {
        std::lock_guard guard(m_lock);
        m_records.clear();
    }
    if (!m_timer) {
        m_timer = std::make_unique<QTimer>();
        QObject::connect(m_timer.get(), &QTimer::timeout, [this] { flush(); });
        // The timer belongs to the window's thread; when the application object goes
        // first, the timer goes with it instead of outliving its thread's loop.
        if (QCoreApplication* app = QCoreApplication::instance())
            QObject::connect(app, &QObject::destroyed, [this] { m_timer.reset(); });
    }
    // Starting a running timer restarts its interval, so a second sign-in leaves one timer, not
    // two.
    m_timer->start(intervalMs);
}

void UsageLog::stop() {
    if (m_timer) m_timer->stop();
    flush();
}

void UsageLog::add(UsageRecord record) {
    std::lock_guard guard(m_lock);
    m_records.push_back(std::move(record));
}

void UsageLog::flush() {
    std::vector<UsageRecord> records;
    Sender sender;
    {
        std::lock_guard guard(m_lock);
        if (m_records.empty()) return;
        // The swap takes the records out under the lock, so two flushes cannot send the same one,
        // and the sender then runs without the lock, free to be slow or to call add().
        records.swap(m_records);
        sender = m_sender;
    }
    if (sender) sender(usageRecordsJson(records));
}

bool UsageLog::timerRunning() const {
    return m_timer && m_timer->isActive();
}

std::size_t UsageLog::size() const {
    std::lock_guard guard(m_lock);
    return m_records.size();
}

}  // namespace norvela::vpn
