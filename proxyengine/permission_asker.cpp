// The count exchange with the client.
#include "proxyengine/permission_asker.h"

#include "platform/udp_socket.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>

namespace norvela::proxyengine {

namespace {

// Sends the number of granted processes to a client on a loopback port as a small JSON datagram
// and turns the reply into a grant or a refusal. Callers queue processes; one worker takes them in
// turn, reads the count from the ledger, asks, and settles the result before it takes the next, so
// a grant is already recorded when the next count is read. open() has to come before start(),
// since the worker talks over the socket it binds.
std::string stateSeven(int count) {
    Json::Value v(Json::objectValue);
    v["state"] = 7;
    v["msg"] = std::to_string(count);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

std::string trimmed(std::string text) {
    // Only the end is trimmed: "true\r\n" becomes "true", while " true" keeps its space and
    // matches neither verdict.
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

PermissionAsker::PermissionAsker(std::uint16_t noticePort, int timeoutMs, CountLedger& ledger, EngineLog& log)
    : m_noticePort(noticePort), m_timeoutMs(std::max(timeoutMs, 0)), m_ledger(ledger), m_log(log) {}

PermissionAsker::~PermissionAsker() { stop(); }

bool PermissionAsker::open() { return m_socket.bindLoopback(0); }

void PermissionAsker::start() {
    if (m_worker.joinable()) return;
    m_stopping = false;
    m_worker = std::thread([this] { run(); });
}

void PermissionAsker::stop() {
    {
        std::lock_guard lock(m_queueLock);
        // Set under the lock although it is atomic: if it changed between the worker's test of the
        // condition and its sleep, the wake-up would be lost and join() would hang.
        m_stopping = true;
    }
    m_queueWake.notify_all();
    if (m_worker.joinable()) m_worker.join();
}

void PermissionAsker::enqueue(const ProcessKey& process, std::string name) {
    {
        std::lock_guard lock(m_queueLock);
        m_queue.emplace_back(process, std::move(name));
    }
    m_queueWake.notify_one();
}

void PermissionAsker::run() {
    while (true) {
        std::pair<ProcessKey, std::string> item;
        {
            std::unique_lock lock(m_queueLock);
            m_queueWake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            // Stopping wins over waiting work: entries still queued stay there unsettled.
            if (m_stopping) return;
            item = std::move(m_queue.front());
            m_queue.pop_front();
        }
        const int count = m_ledger.grantedCount();
        m_log.write("count question for " + item.second + " pid " + std::to_string(item.first.pid) + ", counted now " +
                    std::to_string(count));
        const bool granted = ask(count);
        m_ledger.settle(item.first, granted);
        if (m_onSettled) m_onSettled(granted);
        m_log.write(std::string(granted ? "allowed " : "refused ") + item.second + " pid " +
                    std::to_string(item.first.pid));
    }
}

bool PermissionAsker::ask(int count) {
    m_socket.drain();  // a late verdict of an earlier question must not answer this one
    if (!m_socket.sendTo(m_noticePort, stateSeven(count))) {
        m_log.write("could not send the count question to port " + std::to_string(m_noticePort));
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
    while (!m_stopping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // Waits in slices of at most 100 ms so that stop() is noticed soon: with 250 ms left and
        // nothing arriving, the waits are 100, 100 and about 50.
        const auto d = m_socket.receive(static_cast<int>(std::min<long long>(left, 100)), 64);
        if (!d) continue;
        if (d->fromAddress != kLoopbackAddress || d->fromPort != m_noticePort || !platform::loopbackSenderTrusted(d->fromPort)) {
            m_log.write("count verdict from a stranger (port " + std::to_string(d->fromPort) + ") ignored");
            continue;
        }
        // A cut-off datagram is emptied, so one that merely begins with "true" cannot grant.
        const std::string verdict = d->truncated ? std::string() : trimmed(d->data);
        if (verdict == "true") return true;
        if (verdict == "false") return false;
        m_log.write("count verdict neither true nor false (" + std::to_string(d->data.size()) + " bytes) ignored");
    }
    // Reached after stop() as well as at the deadline; run() records a refusal either way.
    m_log.write("no count verdict within " + std::to_string(m_timeoutMs) + " ms; taken as refused");
    return false;
}

}  // namespace norvela::proxyengine
