// The client's end of the loopback link to the proxy engine: the outgoing queue with its
// sender thread, the receiver thread for what the engine sends on its own, the rotation of
// lines handed to the engine, and the table of proxied processes.
#pragma once

#include "engine/engine_events.h"
#include "engine/line_catalogue.h"
#include "engine/process_registry.h"
#include "platform/udp_socket.h"
#include "service/endpoints.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace norvela {

class EngineWindow;

struct EngineChannelConfig {
    std::uint16_t clientPort = 10570;  // where the engine sends its state messages (0: any free port)
    std::uint16_t enginePort = 10571;  // where the engine listens
    int replyTimeoutMs = 1000;         // receive time-out of the process query
    // Everything below has a production default when left empty.
    std::function<std::vector<LineInfo>()> committedLines;     // LineCatalogue::instance()
    std::function<TerminalCheck(int count)> terminalCheck;     // check_terminal_redis of the service
    std::function<std::set<std::uint32_t>()> runningPids;      // process snapshot of the system
    std::function<int()> runMode;                              // ClientState runMode
    std::function<void(EngineEvent)> eventSink;                // message 2067 on the bus
};

class EngineChannel {
public:
    // The channel of the process, created on first use with the default ports.
    static EngineChannel& instance();

    explicit EngineChannel(EngineChannelConfig config = {});
    ~EngineChannel();
    EngineChannel(const EngineChannel&) = delete;
    EngineChannel& operator=(const EngineChannel&) = delete;

    // Start-up wiring (before start): the service check and the main window.
    void setTerminalCheck(std::function<TerminalCheck(int count)> check);
    void setWindow(EngineWindow* window);

    // Binds the client port (127.0.0.1) and starts the receiver, sender and permission-check
    // threads. When the port cannot be bound, one debug-log line says so and only the
    // sender runs. Datagrams from any address but 127.0.0.1 are dropped on both sockets.
    void start();
    // Ends both threads (at most about one reply time-out) and closes the sockets.
    void shutdown();
    // The port the receiver is bound to (0 when not bound).
    std::uint16_t clientPort() const;

    // Engine stopped: not ready, process table and name counters cleared (each entry told as
    // ProcessGone), queue dropped.
    void reset();
    bool isReady() const { return m_ready; }

    // Enqueue operations (any thread). Nothing leaves before the engine reported ready.
    void queryProcesses();
    // Hands the next up to 50 committed lines to the engine; false when there is no line.
    bool sendLines();
    void addLines(const std::vector<LineInfo>& lines);
    void removeLines(const std::vector<LineInfo>& lines);
    void registerName(const std::string& name, bool send);
    void addExeName(const std::string& name);
    void removeExeName(const std::string& name);
    void clearRegisteredNames();
    void clearLineList();

    // Ends a proxied process with its whole top-level tree; only pids in the table, and each
    // only while the program running under it still has the name the engine reported (a
    // pid the system gave to another program since is left alone).
    void killProcessTree(std::uint32_t pid);

    // The handler of message 2067 (window's thread): re-wraps and owns the payload, runs the
    // state handler or tells the window.
    void dispatch(std::uintptr_t wParam, std::intptr_t lParam);
    void handleEvent(EngineEvent event);
    void handleStateMessage(const EngineMessage& message);

    // The reply step after a query on the text that arrived (empty: nothing arrived):
    // merge, reconcile, count. The sender thread runs it; tests feed it texts.
    void mergeReply(std::string_view replyText);

    // Read-only views, for the window and for tests.
    std::vector<ProcessEntry> processTable() const;
    std::set<std::string> registeredNames() const;
    std::set<std::uint32_t> registeredPids() const;
    int usedCount() const { return m_usedCount; }
    int lastPostedCount() const { return m_lastPostedCount; }
    std::size_t lineListSize() const;
    std::vector<std::size_t> lineOrder() const;

private:
    struct EngineDatagram {
        std::string bytes;
        bool expectsReply = false;
    };

    void enqueue(std::string bytes, bool expectsReply = false);
    void senderLoop();
    void receiverLoop();
    void replyStep();
    void permissionExchange(EngineMessage message, const platform::UdpAddress& from);
    void permissionLoop();
    void answerPermission(bool allowed, const platform::UdpAddress& from);
    void emit(EngineEvent event);
    TerminalCheck checkTerminal(int count);

    EngineChannelConfig m_config;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_stop{false};
    // The engine said once that it cannot route here (it restarts often; the user hears it once a run).
    std::atomic<bool> m_routingUnavailableShown{false};
    std::atomic<EngineWindow*> m_window{nullptr};

    std::unique_ptr<platform::UdpSocket> m_querySocket;
    std::unique_ptr<platform::UdpSocket> m_noticeSocket;

    std::mutex m_queueLock;  // guards m_queue; signalled through m_wake
    std::condition_variable m_wake;
    std::deque<EngineDatagram> m_queue;

    mutable std::mutex m_tableLock;  // guards m_registry
    ProcessRegistry m_registry;

    mutable std::mutex m_lineLock;  // guards the line rotation below
    std::vector<LineInfo> m_lineList;
    std::vector<std::size_t> m_lineOrder;
    std::size_t m_rotation = 0;

    std::mutex m_checkLock;  // guards m_config.terminalCheck once threads run
    std::atomic<int> m_usedCount{0};
    std::atomic<int> m_localCount{0};
    std::atomic<int> m_lastPostedCount{0};

    // Permission checks (state 7) wait here for the one thread that runs them, so a burst
    // of them never holds up the receiver; see kMaxWaitingChecks.
    struct PendingCheck {
        EngineMessage message;
        platform::UdpAddress from;
    };
    std::mutex m_permissionLock;  // guards m_pendingChecks; signalled through m_permissionWake
    std::condition_variable m_permissionWake;
    std::deque<PendingCheck> m_pendingChecks;

    // Set while the version-mismatch box is open: its modal loop may deliver more state 1
    // messages, and each would open one more box inside the last.
    std::atomic<bool> m_mismatchBoxOpen{false};

    std::thread m_sender;
    std::thread m_receiver;
    std::thread m_permissionChecker;
    bool m_started = false;
};

}  // namespace norvela
