// The count exchange: before a process named in the count list is routed, the engine sends
// {"state":7,"msg":"<count>"} to the client and waits for the datagram "true" or "false" on
// the same socket. No verdict in time counts as "false". Runs on a thread of its own so
// that the process query is never kept waiting by the client's check with the service.
#pragma once

#include "proxyengine/count_ledger.h"
#include "proxyengine/engine_log.h"
#include "proxyengine/udp_endpoint.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace norvela::proxyengine {

class PermissionAsker {
public:
    PermissionAsker(std::uint16_t noticePort, int timeoutMs, CountLedger& ledger, EngineLog& log);
    ~PermissionAsker();
    PermissionAsker(const PermissionAsker&) = delete;
    PermissionAsker& operator=(const PermissionAsker&) = delete;

    // Binds the asking socket to a free loopback port.
    bool open();
    std::uint16_t localPort() const { return m_socket.localPort(); }
    // Starts the thread that works through enqueued processes; stop() ends it.
    void start();
    void stop();
    void enqueue(const ProcessKey& process, std::string name);
    // Called on the worker after each verdict is recorded (true: granted). Set before start().
    void setOnSettled(std::function<void(bool)> onSettled) { m_onSettled = std::move(onSettled); }

    // One exchange on the calling thread: true only for the verdict "true".
    bool ask(int count);

private:
    void run();

    std::uint16_t m_noticePort;
    int m_timeoutMs;
    CountLedger& m_ledger;
    EngineLog& m_log;
    UdpEndpoint m_socket;  // used by one thread at a time: the worker, or a test before start()
    std::atomic<bool> m_stopping{false};

    std::mutex m_queueLock;  // guards m_queue
    std::condition_variable m_queueWake;
    std::deque<std::pair<ProcessKey, std::string>> m_queue;
    std::thread m_worker;
    std::function<void(bool)> m_onSettled;
};

}  // namespace norvela::proxyengine
