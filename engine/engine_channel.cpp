#include "engine/engine_channel.h"

#include "app/client_state.h"
#include "app/debug_log.h"
#include "app/membership.h"
#include "common/text_codec.h"
#include "engine/engine_protocol.h"
#include "engine/engine_window.h"
#include "engine/json_util.h"
#include "platform/platform.h"
#include "platform/process_list.h"
#include "service/http_transport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

namespace norvela {
namespace {

constexpr std::size_t kRefillBelow = 10;
constexpr std::size_t kShuffleAbove = 80;
constexpr std::size_t kLinesPerCall = 50;
constexpr std::size_t kLinesPerBatch = 8;
// The receiver wakes this often to notice shutdown even if the socket cannot be woken.
// Permission checks waiting behind the running one; more are refused at once, since each
// can take the service's full time-out and a burst would otherwise queue for minutes.
constexpr std::size_t kMaxWaitingChecks = 2;
constexpr std::uint32_t kLoopback = 0x7F000001;

constexpr int kStateVersionMismatch = 1;
constexpr int kStateReady = 2;
constexpr int kStateProxyFailure = 4;
constexpr int kStateNeedLines = 5;
constexpr int kStatePermission = 7;
constexpr int kStateOverLimit = 171;

std::set<std::uint32_t> systemPids() {
    const std::vector<std::uint32_t> ids = platform::runningProcessIds();
    return std::set<std::uint32_t>(ids.begin(), ids.end());
}

// Windows names are not case-sensitive ("Game.exe" and "game.exe" are one program).
bool sameImageName(std::string_view running, std::string_view reported) {
    if (running.size() != reported.size() || reported.empty()) return false;
    for (std::size_t i = 0; i < running.size(); ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(running[i]) != fold(reported[i])) return false;
    }
    return true;
}

void printLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Seconds of subscription left, as the service's clock sees it now.
std::int64_t remainingSubscriptionSeconds() {
    const ClientState& s = ClientState::instance();
    const std::int64_t elapsed = static_cast<std::uint32_t>(platform::tickCount() - s.signInTick) / 1000;
    return membershipSecondsLeft(s.vipTime, s.serverTime, elapsed);
}

}  // namespace

EngineChannel& EngineChannel::instance() {
    static EngineChannel channel;
    return channel;
}

EngineChannel::EngineChannel(EngineChannelConfig config) : m_config(std::move(config)) {
    if (!m_config.committedLines) m_config.committedLines = [] { return LineCatalogue::instance().committedLines(); };
    if (!m_config.runningPids) m_config.runningPids = systemPids;
    if (!m_config.runMode) m_config.runMode = [] { return ClientState::instance().runMode; };
    if (!m_config.terminalCheck) m_config.terminalCheck = [](int count) { return checkTerminalCount(count); };
    m_querySocket = std::make_unique<platform::UdpSocket>();
    // Bound to 127.0.0.1 rather than left to the system, which would take every address.
    m_querySocket->bindLoopback(0);
    m_querySocket->setReceiveTimeout(m_config.replyTimeoutMs);
}

EngineChannel::~EngineChannel() { shutdown(); }

void EngineChannel::setTerminalCheck(std::function<TerminalCheck(int count)> check) {
    std::lock_guard guard(m_checkLock);
    m_config.terminalCheck = std::move(check);
}

void EngineChannel::setWindow(EngineWindow* window) { m_window = window; }

TerminalCheck EngineChannel::checkTerminal(int count) {
    std::function<TerminalCheck(int)> check;
    {
        std::lock_guard guard(m_checkLock);
        check = m_config.terminalCheck;
    }
    // Without a way to ask the service the answer is the one a failed check gives.
    TerminalCheck result = check ? check(count) : TerminalCheck{};
    // Only a reply that was read tells how many are in use; a failed request changes nothing.
    const auto reply = json::parse(result.reply);
    if (reply && reply->isObject()) m_usedCount = static_cast<int>(result.allNum);
    return result;
}

void EngineChannel::start() {
    if (m_started) return;
    m_started = true;
    m_stop = false;
    m_noticeSocket = std::make_unique<platform::UdpSocket>();
    if (m_noticeSocket->valid() && m_noticeSocket->bindLoopback(m_config.clientPort)) {
        // No receive time-out: the receiver sleeps until the engine speaks, and shutdown()
        // ends its wait.
        m_receiver = std::thread([this] { receiverLoop(); });
        m_permissionChecker = std::thread([this] { permissionLoop(); });
    } else {
        // Another program holds the port: say so once; the engine's state messages cannot
        // reach this client, and retrying would only spin.
        writeDebugLog("bind error " + std::to_string(m_config.clientPort));
        printLine("bind error \n");
        m_noticeSocket.reset();
    }
    m_sender = std::thread([this] { senderLoop(); });
}

void EngineChannel::shutdown() {
    if (!m_started) return;
    m_stop = true;
    {
        std::lock_guard guard(m_queueLock);
        m_wake.notify_all();
    }
    {
        std::lock_guard guard(m_permissionLock);
        m_permissionWake.notify_all();
    }
    if (m_noticeSocket) m_noticeSocket->shutdown();
    if (m_receiver.joinable()) m_receiver.join();
    if (m_permissionChecker.joinable()) m_permissionChecker.join();
    {
        std::lock_guard guard(m_permissionLock);
        m_pendingChecks.clear();
    }
    if (m_sender.joinable()) m_sender.join();
    m_noticeSocket.reset();
    m_started = false;
}

std::uint16_t EngineChannel::clientPort() const { return m_noticeSocket ? m_noticeSocket->localPort() : 0; }

void EngineChannel::reset() {
    m_ready = false;
    std::vector<ProcessEntry> ended;
    {
        std::lock_guard guard(m_tableLock);
        ended = m_registry.table();
        m_registry.clearTable();
    }
    {
        std::lock_guard guard(m_queueLock);
        m_queue.clear();
    }
    // The stopped engine served these: the window drops their rows and keeps their usage
    // time, so a restart leaves neither stale nor (after renumbering) duplicate rows.
    for (const ProcessEntry& top : ended) {
        for (const ProcessEntry& child : top.children) emit(EngineEvent::processEvent(EngineEventKind::ProcessGone, child));
        ProcessEntry copy = top;
        copy.children.clear();
        emit(EngineEvent::processEvent(EngineEventKind::ProcessGone, copy));
    }
}

void EngineChannel::enqueue(std::string bytes, bool expectsReply) {
    std::lock_guard guard(m_queueLock);
    m_queue.push_back(EngineDatagram{std::move(bytes), expectsReply});
    m_wake.notify_one();
}

void EngineChannel::queryProcesses() { enqueue(queryProcessesText(), true); }

bool EngineChannel::sendLines() {
    std::vector<std::string> batches;
    {
        std::lock_guard guard(m_lineLock);
        if (m_lineList.size() < kRefillBelow) {
            m_lineList = m_config.committedLines();
            if (m_lineList.empty()) {
                m_lineOrder.clear();
                return false;
            }
            m_lineOrder.clear();
            if (m_lineList.size() <= kShuffleAbove) {
                for (std::size_t i = 0; i < m_lineList.size(); ++i) m_lineOrder.push_back(i);
            } else {
                // Big pools are handed out in a random order so every client does not crowd
                // the same first servers.
                std::mt19937 random(platform::tickCount());
                std::vector<std::size_t> pool(m_lineList.size());
                for (std::size_t i = 0; i < pool.size(); ++i) pool[i] = i;
                while (!pool.empty()) {
                    const std::size_t pick = random() % pool.size();
                    m_lineOrder.push_back(pool[pick]);
                    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(pick));
                }
            }
        }
        const std::size_t count = m_lineOrder.size();
        if (count == 0) return false;
        const std::size_t cap = std::min(count, kLinesPerCall);
        std::vector<const LineInfo*> batch;
        for (std::size_t i = 0; i < cap; ++i) {
            if (m_rotation >= count) m_rotation %= count;
            batch.push_back(&m_lineList[m_lineOrder[m_rotation]]);
            ++m_rotation;
            if ((i + 1) % kLinesPerBatch == 0) {
                batches.push_back(addLinesText(batch));
                batch.clear();
            }
        }
        if (!batch.empty()) batches.push_back(addLinesText(batch));
    }
    for (auto& text : batches) enqueue(std::move(text));
    return true;
}

void EngineChannel::addLines(const std::vector<LineInfo>& lines) {
    // Before the engine is ready nothing leaves, and at ready it is handed the committed
    // lines itself: the thousands of line texts a start-up or a type switch would build
    // here are not built only to be dropped.
    if (!m_ready) {
        clearLineList();
        return;
    }
    std::vector<const LineInfo*> batch;
    for (const LineInfo& line : lines) {
        if (!line.committed) continue;
        batch.push_back(&line);
        if (batch.size() == kLinesPerBatch) {
            enqueue(addLinesText(batch));
            batch.clear();
        }
    }
    if (!batch.empty()) enqueue(addLinesText(batch));
    clearLineList();
}

void EngineChannel::removeLines(const std::vector<LineInfo>& lines) {
    if (m_ready) {
        for (const LineInfo& line : lines) enqueue(removeLineText(line.ip));
    }
    clearLineList();
}

void EngineChannel::registerName(const std::string& name, bool send) {
    {
        std::lock_guard guard(m_tableLock);
        m_registry.registeredNames.insert(name);
    }
    if (send) enqueue(commandText(kCodeRegisterName, ansiToUtf8(name)));
}

void EngineChannel::addExeName(const std::string& name) { enqueue(commandText(kCodeAddExeName, ansiToUtf8(name))); }

void EngineChannel::removeExeName(const std::string& name) {
    {
        std::lock_guard guard(m_tableLock);
        m_registry.registeredNames.erase(name);
    }
    enqueue(commandText(kCodeRemoveExeName, ansiToUtf8(name)));
}

void EngineChannel::clearRegisteredNames() {
    std::lock_guard guard(m_tableLock);
    m_registry.registeredNames.clear();
}

void EngineChannel::clearLineList() {
    std::lock_guard guard(m_lineLock);
    m_lineList.clear();
    m_lineOrder.clear();
}

void EngineChannel::killProcessTree(std::uint32_t pid) {
    std::optional<ProcessEntry> tree;
    {
        std::lock_guard guard(m_tableLock);
        tree = m_registry.findTree(pid);
    }
    if (!tree) return;
    // Pids are reused: between the engine's report and this click the process may have
    // ended and its number gone to another program, which must not be killed.
    std::map<std::uint32_t, std::string> running;
    for (auto& p : platform::processSnapshot()) running.emplace(p.pid, std::move(p.exeName));
    auto killIfStill = [&](const ProcessEntry& entry) {
        const auto it = running.find(entry.pid);
        if (it == running.end()) return;
        if (!sameImageName(it->second, entry.imageName)) {
            writeDebugLog("kill skipped " + std::to_string(entry.pid) + ": now " + it->second);
            return;
        }
        platform::killProcess(entry.pid);
    };
    killIfStill(*tree);
    for (const ProcessEntry& child : tree->children) killIfStill(child);
}

void EngineChannel::emit(EngineEvent event) {
    if (m_config.eventSink) {
        m_config.eventSink(std::move(event));
    } else {
        postEngineEvent(std::move(event));
    }
}

void EngineChannel::senderLoop() {
    // The reply step may ask the service (a lower count); shutdown ends that request within
    // about a second instead of waiting out a stalled service's time-outs.
    const ScopedTransferStop transfersEnd(m_stop);
    for (;;) {
        EngineDatagram datagram;
        {
            std::unique_lock guard(m_queueLock);
            m_wake.wait(guard, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop) return;
            datagram = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (m_ready) {
            m_querySocket->sendTo(datagram.bytes.data(), datagram.bytes.size(),
                                  platform::UdpAddress::loopback(m_config.enginePort));
        }
        if (datagram.expectsReply) replyStep();
    }
}

void EngineChannel::replyStep() {
    // One buffer per query; keep only the last report that arrives before the time-out.
    std::string buffer(kMaxProcessReport, '\0');
    std::string last;
    // One deadline for the whole wait: a flood of datagrams must not hold the sender here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_config.replyTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        m_querySocket->setReceiveTimeout(static_cast<int>(left));
        platform::UdpAddress from;
        const int n = m_querySocket->receiveFrom(buffer.data(), buffer.size(), &from);
        if (n < 0) break;
        if (from.ipv4 != kLoopback) continue;  // not from this machine's engine
        if (!platform::loopbackSenderTrusted(from.port)) continue;  // a program of another user
        if (n == 0) break;
        last.assign(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), buffer.size()));
        if (static_cast<std::size_t>(n) > buffer.size()) last.clear();  // cut off: unusable
        if (m_stop) break;
    }
    mergeReply(last);
}

void EngineChannel::mergeReply(std::string_view replyText) {
    const auto report = json::parse(replyText);
    // Which processes still run matters only when the engine reports one or the table
    // holds one; at rest, with nothing routed, the system's process list stays unread.
    bool tableEmpty = false;
    {
        std::lock_guard guard(m_tableLock);
        tableEmpty = m_registry.table().empty();
    }
    const bool reportsProcesses = report && report->isObject() && !report->empty();
    const std::set<std::uint32_t> running =
        reportsProcesses || !tableEmpty ? m_config.runningPids() : std::set<std::uint32_t>{};
    const int runMode = m_config.runMode();
    std::vector<EngineEvent> events;
    const ProcessEventSink collect = [&](EngineEventKind kind, const ProcessEntry& entry) {
        events.push_back(EngineEvent::processEvent(kind, entry));
    };

    if (report) {
        m_localCount = 0;
        int listed = 0;
        {
            std::lock_guard guard(m_tableLock);
            listed = m_registry.merge(*report, running, platform::tickCount(), platform::unixTime(), collect);
        }
        if (runMode != 2) {
            m_localCount = listed;
            events.push_back(EngineEvent::countText("count " + std::to_string(listed)));
        }
    }
    std::size_t registeredPidCount = 0;
    {
        std::lock_guard guard(m_tableLock);
        if (!m_registry.table().empty()) {
            m_registry.reconcile(running, collect);
        } else {
            m_registry.registeredPids.clear();
        }
        registeredPidCount = m_registry.registeredPids.size();
    }
    for (auto& e : events) emit(std::move(e));

    if (runMode == 2) m_localCount = static_cast<int>(registeredPidCount);
    const int local = m_localCount;
    if (local != m_lastPostedCount) {
        // Fewer processes now: tell the service so the account's count goes down too.
        if (local < m_lastPostedCount) checkTerminal(local);
        m_lastPostedCount = local;
        emit(EngineEvent::usage(m_usedCount, local));
    }
}

void EngineChannel::receiverLoop() {
    // One byte more than a valid datagram may have, so oversized ones are recognised.
    std::string buffer(kMaxEngineDatagram + 1, '\0');
    while (!m_stop) {
        platform::UdpAddress from;
        const int n = m_noticeSocket->receiveFrom(buffer.data(), buffer.size(), &from);
        if (m_stop) break;
        if (n <= 0) continue;
        if (from.ipv4 != kLoopback) continue;  // only the engine on 127.0.0.1 may speak here
        // ... and only from a socket of this user's (or the administrator's): the engine speaks
        // from its listening port and from the permission question's own socket.
        if (!platform::loopbackSenderTrusted(from.port)) continue;
        if (static_cast<std::size_t>(n) > kMaxEngineDatagram) continue;
        DatagramError error = DatagramError::None;
        auto message = parseEngineDatagram(std::string_view(buffer.data(), static_cast<std::size_t>(n)), &error);
        if (!message) {
            if (error == DatagramError::NotJson) {
                printLine("error message " + std::string(buffer.data(), static_cast<std::size_t>(n)) + " \n");
            }
            continue;
        }
        const Json::Value& state = json::member(message->value, "state");
        if (state.isNumeric() && json::toInt(state) == kStatePermission) {
            bool queued = false;
            {
                std::lock_guard guard(m_permissionLock);
                if (m_pendingChecks.size() < kMaxWaitingChecks) {
                    m_pendingChecks.push_back(PendingCheck{std::move(*message), from});
                    m_permissionWake.notify_one();
                    queued = true;
                }
            }
            if (!queued) {
                writeDebugLog("permission check refused: too many waiting");
                answerPermission(false, from);
            }
        } else {
            emit(EngineEvent::state(std::move(*message)));
        }
    }
}

void EngineChannel::permissionExchange(EngineMessage message, const platform::UdpAddress& from) {
    const std::uint32_t began = platform::tickCount();
    const std::string msg = json::toText(json::member(message.value, "msg"));
    const int asked = leadingNumber(msg) + 1;
    const TerminalCheck check = checkTerminal(asked);
    if (m_stop) return;  // cut short by shutdown: no verdict, and the port is closing
    const bool allowed = check.allowed;
    writeDebugLog(msg + " " + std::to_string(asked) + "total " + std::to_string(m_usedCount.load()) + "------>>>  " +
                  std::to_string(platform::tickCount() - began) + "\n" + ansiToUtf8(message.text));
    if (allowed) {
        emit(EngineEvent::usage(m_usedCount, m_lastPostedCount));
    } else {
        message.value["state"] = kStateOverLimit;
        emit(EngineEvent::state(std::move(message)));
    }
    answerPermission(allowed, from);
}

void EngineChannel::answerPermission(bool allowed, const platform::UdpAddress& from) {
    const std::string verdict = allowed ? "true" : "false";
    m_noticeSocket->sendTo(verdict.data(), verdict.size(), from);
}

void EngineChannel::permissionLoop() {
    // A check waiting for a stalled service would hold shutdown (and the program's exit)
    // for all its attempts; the stop flag ends its request within about a second.
    const ScopedTransferStop transfersEnd(m_stop);
    for (;;) {
        PendingCheck check;
        {
            std::unique_lock guard(m_permissionLock);
            m_permissionWake.wait(guard, [this] { return m_stop || !m_pendingChecks.empty(); });
            if (m_stop) return;
            check = std::move(m_pendingChecks.front());
            m_pendingChecks.pop_front();
        }
        permissionExchange(std::move(check.message), check.from);
    }
}

void EngineChannel::dispatch(std::uintptr_t wParam, std::intptr_t lParam) { handleEvent(takeEngineEvent(wParam, lParam)); }

void EngineChannel::handleEvent(EngineEvent event) {
    EngineWindow* window = m_window;
    switch (event.kind) {
    case EngineEventKind::StateMessage:
        if (event.message) handleStateMessage(*event.message);
        return;
    case EngineEventKind::ProcessAdded:
    case EngineEventKind::ChildProcessAdded: {
        if (!event.process) return;
        const bool child = event.kind == EngineEventKind::ChildProcessAdded;
        writeDebugLog((child ? "add c ui " : "add p ui ") + ansiToUtf8(event.process->name));
        if (window) window->onProcessAdded(*event.process, child);
        return;
    }
    case EngineEventKind::ProcessChanged:
        if (event.process && window) window->onProcessChanged(*event.process);
        return;
    case EngineEventKind::ProcessGone:
        if (event.process && window) window->onProcessGone(*event.process);
        return;
    case EngineEventKind::UsageCount:
        if (event.counts && window) window->onUsageCount(event.counts->used, event.counts->local);
        return;
    case EngineEventKind::CountText:
        if (event.text) writeDebugLog(*event.text);
        return;
    }
}

void EngineChannel::handleStateMessage(const EngineMessage& message) {
    const Json::Value& stateValue = json::member(message.value, "state");
    if (stateValue.isNull()) return;
    EngineWindow* window = m_window;
    const int state = json::toInt(stateValue);
    switch (state) {
    case kStateVersionMismatch:
        if (window && !m_mismatchBoxOpen.exchange(true)) {
            window->showSystemMessage("驱动版本错误，请重新启动软件！", "error");
            m_mismatchBoxOpen = false;
        }
        break;
    case kStateReady:
        m_ready = true;
        sendLines();
        if (window) window->onEngineReady();
        break;
    case 3:
    case 6:
        break;
    case kStateProxyFailure: {
        if (!window) break;
        // An engine without its rights (or on a system without what it needs) routes nothing:
        // one plain word a run, not the proxy-failure tip after every restart.
        const Json::Value& cause = json::member(message.value, "cause");
        if (cause.isString() && (cause.asString() == "rights" || cause.asString() == "kernel")) {
            if (!m_routingUnavailableShown.exchange(true))
                window->showTipMessage("代理引擎没有转发流量所需的权限，所选程序暂时直接联网。请重新安装或授权后再试。");
            break;
        }
        if (remainingSubscriptionSeconds() <= 0) {
            window->showRechargePrompt();
        } else {
            window->showTipMessage("代理失败，请联系客服\n客服QQ：4417093365");
        }
        break;
    }
    case kStateNeedLines:
        if (!sendLines() && window) window->showTipMessage("当前并未选中任何线路，请在地区设置中选择需要的线路！");
        break;
    case kStateOverLimit:
        if (window) window->showTipMessage("你使用的进程数量超过了购买的个数！");
        break;
    default:
        printLine("未知state " + ansiToUtf8(message.text) + " \n");
        break;
    }
}

std::vector<ProcessEntry> EngineChannel::processTable() const {
    std::lock_guard guard(m_tableLock);
    return m_registry.table();
}

std::set<std::string> EngineChannel::registeredNames() const {
    std::lock_guard guard(m_tableLock);
    return m_registry.registeredNames;
}

std::set<std::uint32_t> EngineChannel::registeredPids() const {
    std::lock_guard guard(m_tableLock);
    return m_registry.registeredPids;
}

std::size_t EngineChannel::lineListSize() const {
    std::lock_guard guard(m_lineLock);
    return m_lineList.size();
}

std::vector<std::size_t> EngineChannel::lineOrder() const {
    std::lock_guard guard(m_lineLock);
    return m_lineOrder;
}

}  // namespace norvela
