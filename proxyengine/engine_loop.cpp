// The engine's loop.
#include "proxyengine/engine_loop.h"

#include "platform/udp_socket.h"

#include <json/json.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace norvela::proxyengine {

namespace {

std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

std::optional<Json::Value> parseObject(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string why;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &why) || !root.isObject()) return std::nullopt;
    return root;
}

// A client message too odd to act on is logged by its size and first bytes only.
std::string preview(const std::string& data) {
    std::string out;
    for (char c : data.substr(0, 40)) out.push_back(c >= 0x20 && c < 0x7f ? c : '.');
    return std::to_string(data.size()) + " bytes \"" + out + (data.size() > 40 ? "...\"" : "\"");
}

}  // namespace

int millisecondsUntil(std::optional<std::chrono::steady_clock::time_point> due, std::chrono::steady_clock::time_point now) {
    if (!due) return -1;
    if (*due <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
    return static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000));
}

EngineLoop::EngineLoop(EngineArgs args, ProcessSource& processes, EngineLog& log, EngineTiming timing,
                             PortCheck clientPortBound)
    : m_args(std::move(args)),
      m_processes(processes),
      m_log(log),
      m_timing(timing),
      m_clientPortBound(std::move(clientPortBound)),
      m_asker(m_args.noticePort, m_args.askTimeoutMs, m_ledger, log),
      m_apps(m_args.appNames),
      m_statistics(m_args.statisticsNames) {
    // The relay's verdict on a line comes on its own thread; state 4 must not wait for a tick.
    m_pool.setHealthListener([this] { wake(); });
    m_asker.setOnSettled([this](bool granted) {
        // A program held for its count is routed once it may be; tell the routing now
        // instead of leaving it to a slow safety scan.
        if (granted && m_routingOn.load()) m_routing->countGranted();
    });
}

EngineLoop::~EngineLoop() { m_asker.stop(); }

bool EngineLoop::open() {
    if (!m_socket.valid() || !m_socket.bindLoopback(m_args.listenPort)) {
        m_log.write("cannot listen on 127.0.0.1:" + std::to_string(m_args.listenPort) + " (taken by another engine?)");
        return false;
    }
    if (!m_wakeSocket.valid() || !m_wakeSocket.bindLoopback(0)) {
        m_log.write("cannot open the engine's wake-up socket");
        return false;
    }
    m_wakePort = m_wakeSocket.localPort();
    m_wakeTarget = m_socket.localPort();
    if (!m_asker.open()) {
        m_log.write("cannot open the socket for count questions");
        return false;
    }
    m_log.write("listening on 127.0.0.1:" + std::to_string(m_args.listenPort) + ", client port " +
                std::to_string(m_args.noticePort));
    return true;
}

int EngineLoop::run() {
    const auto start = Clock::now();
    m_lastFromClient = start;
    m_nextClientCheck = start;
    m_nextScan = start + std::chrono::milliseconds(m_timing.rescanMs);
    m_asker.start();
    sendState(2);
    startRouting();
    poolMayBeEmpty();

    while (!m_stopRequested.load()) {
        if (auto d = m_socket.receive(millisecondsUntil(nextDue(), Clock::now()))) handle(*d);
        if (m_stopRequested.load()) break;
        const auto now = Clock::now();
        if (m_noLineDue && now >= *m_noLineDue) {
            if (m_pool.empty()) {
                sendState(5);
                m_noLineDue = now + std::chrono::milliseconds(m_timing.noLineRepeatMs);
            } else {
                m_noLineDue.reset();
            }
        }
        if (m_routedStart.exchange(false)) m_scanNow = true;
        if (m_scanNow || (!m_startsHeard && countingMatters() && now >= m_nextScan)) {
            // Only a process that did not exist at the last look can need a question; the
            // list of pids costs a small part of a full scan, and only new pids are read.
            const bool fresh = countingMatters() && !m_startsHeard && countedProcessAppeared();
            if (countingMatters() && (fresh || m_scanNow)) scanForCounting();
            m_scanNow = false;
            m_nextScan = now + std::chrono::milliseconds(m_timing.rescanMs);
        }
        watchLines();
        if (clientGone(now)) break;
    }
    if (m_stopReason.empty()) m_stopReason = "asked to stop";
    m_asker.stop();
    if (m_routing) m_routing->stop();
    m_log.write("engine ends: " + m_stopReason);
    return 0;
}

std::optional<EngineLoop::Clock::time_point> EngineLoop::nextDue() const {
    std::optional<Clock::time_point> due;
    const auto consider = [&due](Clock::time_point t) {
        if (!due || t < *due) due = t;
    };
    if (m_noLineDue) consider(*m_noLineDue);
    if (m_linesFailDue) consider(*m_linesFailDue);
    if (m_scanNow) consider(Clock::now());
    if (!m_startsHeard && countingMatters()) consider(m_nextScan);
    if (m_args.idleSeconds > 0) consider(m_lastFromClient + std::chrono::seconds(m_args.idleSeconds) + std::chrono::milliseconds(1));
    // While the client speaks it is alive; its port is looked at only once it falls silent.
    if (m_clientPortBound)
        consider(std::max(m_lastFromClient + std::chrono::milliseconds(m_timing.clientQuietMs), m_nextClientCheck));
    return due;
}

bool EngineLoop::countingMatters() const { return !m_statistics.empty() && !m_pool.empty() && !m_apps.empty(); }

bool EngineLoop::countedProcessAppeared() {
    std::vector<int> pids = m_processes.pids();
    std::sort(pids.begin(), pids.end());
    std::vector<int> fresh;
    std::set_difference(pids.begin(), pids.end(), m_knownPids.begin(), m_knownPids.end(), std::back_inserter(fresh));
    m_knownPids = std::move(pids);
    if (fresh.empty()) return false;
    // On a busy machine processes come all the time; only a counted name can need a question.
    const auto described = m_processes.describe(fresh);
    return std::any_of(described.begin(), described.end(), [this](const ProcessInfo& p) { return m_statistics.match(p) != nullptr; });
}

void EngineLoop::handle(const Datagram& d) {
    if (d.fromAddress == kLoopbackAddress && d.fromPort == m_wakePort) return;  // only a wake-up
    if (d.fromAddress != kLoopbackAddress || (m_clientPort != 0 && d.fromPort != m_clientPort)) {
        // Only the client talks to the engine; keep the log short under a flood.
        if (m_strangerDrops++ % 100 == 0) {
            m_log.write("datagram from a stranger (port " + std::to_string(d.fromPort) + ") dropped, " +
                        std::to_string(m_strangerDrops) + " so far");
        }
        return;
    }
    // Only a socket of this user (or the administrator's), and after the first command only
    // that very socket: another local user's program cannot take the client's place, not
    // even on its port once the client let it go.
    std::uint64_t socket = 0;
    if (!platform::loopbackSenderTrusted(d.fromPort, &socket) || (m_clientPort != 0 && socket != m_clientSocket)) {
        if (m_strangerDrops++ % 100 == 0) {
            m_log.write("datagram from a socket of another user (port " + std::to_string(d.fromPort) + ") dropped, " +
                        std::to_string(m_strangerDrops) + " so far");
        }
        return;
    }
    if (d.truncated) {
        m_log.write("oversized datagram dropped");
        return;
    }
    const auto message = parseObject(d.data);
    if (!message || !(*message)["code"].isInt()) {
        m_log.write("unreadable datagram dropped: " + preview(d.data));
        return;
    }
    if (m_clientPort == 0) {
        m_clientPort = d.fromPort;
        m_clientSocket = socket;
        m_log.write("client talks from port " + std::to_string(m_clientPort));
    }
    m_lastFromClient = Clock::now();
    m_clientPortMisses = 0;
    const Json::Value& codestr = (*message)["codestr"];
    handleCommand((*message)["code"].asInt(), codestr.isString() ? codestr.asString() : std::string(), d);
}

void EngineLoop::handleCommand(int code, const std::string& codestr, const Datagram& d) {
    switch (code) {
    case 5:
        answerQuery(d);
        return;
    case 6: {
        std::string why;
        const auto lines = parseLineBatch(codestr, &why);
        if (!lines) {
            m_log.write("line batch unreadable (" + why + ")");
            return;
        }
        const std::size_t added = m_pool.add(*lines);
        m_log.write("lines: " + std::to_string(lines->size()) + " received, " + std::to_string(added) + " new, pool " +
                    std::to_string(m_pool.size()));
        if (!m_pool.empty()) m_noLineDue.reset();
        if (added > 0) {
            m_scanNow = true;
            // New lines are a new try: if they fail too (maybe before the loop looks again),
            // the engine asks once more.
            m_linesFailDue.reset();
            m_linesFailureSent = false;
        }
        if (m_routingOn) m_routing->linesChanged(m_pool.lines());
        return;
    }
    case 8: {
        const std::size_t removed = m_pool.removeIp(codestr);
        m_log.write("line " + codestr + " removed (" + std::to_string(removed) + "), pool " + std::to_string(m_pool.size()));
        poolMayBeEmpty();
        if (m_routingOn) m_routing->linesChanged(m_pool.lines());
        return;
    }
    case 2:
        if (m_apps.add(codestr)) {
            m_log.write("route " + codestr);
            m_scanNow = true;
        }
        if (m_routingOn) m_routing->setRoutedNames(m_apps, m_statistics);
        return;
    case 3: {
        const bool routed = m_apps.remove(codestr);
        const bool counted = m_statistics.remove(codestr);
        if (routed || counted) m_log.write("no longer route " + codestr);
        if (m_routingOn) m_routing->setRoutedNames(m_apps, m_statistics);
        return;
    }
    case 7:
        if (m_statistics.add(codestr)) {
            m_log.write("count " + codestr);
            m_scanNow = true;
        }
        if (m_routingOn) m_routing->setRoutedNames(m_apps, m_statistics);
        return;
    default:
        m_log.write("unknown code " + std::to_string(code) + " ignored");
        return;
    }
}

void EngineLoop::answerQuery(const Datagram& d) {
    const auto snapshot = m_processes.snapshot();
    // With routing, a process is given its line only while its traffic really goes through it;
    // the stand-in (no routing at all) reports the line each program would use.
    ThroughLine throughLine;
    if (m_routing) {
        throughLine = [this](const ProcessInfo& p) {
            return m_routingOn.load() && !m_pool.allDown() && m_routing->carries(p);
        };
    }
    BuiltReport built = buildReport(snapshot, m_apps, m_statistics, m_pool, m_ledger, throughLine);
    for (auto& [process, name] : built.toAsk) m_asker.enqueue(process, std::move(name));
    int dropped = 0;
    const std::string text = reportText(built.report, kReportLimit, &dropped);
    if (!m_socket.sendTo(d.fromPort, text)) m_log.write("could not send the process report");
    if (dropped > 0) m_log.write("report too large: " + std::to_string(dropped) + " processes left out");
    const std::string summary = std::to_string(built.reported) + " reported, " + std::to_string(built.held) + " held";
    if (summary != m_lastReportSummary) {
        m_log.write("process report: " + summary);
        m_lastReportSummary = summary;
    }
}

void EngineLoop::scanForCounting() {
    if (m_statistics.empty() || m_pool.empty() || m_apps.empty()) return;
    BuiltReport built = buildReport(m_processes.snapshot(), m_apps, m_statistics, m_pool, m_ledger);
    for (auto& [process, name] : built.toAsk) m_asker.enqueue(process, std::move(name));
}

void EngineLoop::startRouting() {
    if (!m_routing) return;
    m_routing->setOnProgramStart([this] {
        m_routedStart.store(true);
        wake();
    });
    m_routing->setOnRightsShort([this] {
        m_rightsShort.store(true);
        wake();
    });
    const std::string failure = m_routing->start();
    if (failure.empty()) {
        m_routingOn = true;
        m_startsHeard = m_routing->hearsProgramStarts();
        m_routing->setRoutedNames(m_apps, m_statistics);
        m_routing->linesChanged(m_pool.lines());
        return;
    }
    // The contract goes on; the client learns once why nothing is routed.
    m_log.write("routing unavailable, nothing is routed: " + failure);
    sendState(4, isRightsFailure(failure) ? kCauseRights : kCauseKernel);
}

void EngineLoop::watchLines() {
    // The routing tells of it once; so does the engine.
    if (m_rightsShort.exchange(false)) sendState(4, kCauseRights);
    if (!m_routingOn) return;
    const auto now = Clock::now();
    const bool allDown = m_pool.allDown();
    if (!allDown) {
        if (m_linesFailureSent) m_log.write("a line answers again");
        m_linesFailDue.reset();
        m_linesFailureSent = false;
    } else if (!m_linesFailureSent && !m_linesFailDue) {
        // The client holds more lines than it hands over at once: ask for the next ones
        // before telling it that the proxy failed.
        m_log.write("every line failed (" + std::to_string(m_pool.size()) + "), asking for more");
        sendState(5);
        m_linesFailDue = now + std::chrono::milliseconds(m_timing.allDownGraceMs);
    }
    if (allDown && m_linesFailDue && now >= *m_linesFailDue) {
        m_log.write("every line failed and no new line came");
        sendState(4, kCauseLines);
        m_linesFailDue.reset();
        m_linesFailureSent = true;
    }
    if (allDown) return;  // said above, for both kinds
    const struct {
        Traffic kind;
        const char* cause;
        const char* name;
    } kinds[] = {{Traffic::Tcp, kCauseTcp, "TCP"}, {Traffic::Udp, kCauseUdp, "UDP"}};
    for (const auto& k : kinds) {
        bool& sent = m_kindFailureSent[static_cast<int>(k.kind)];
        const bool none = m_pool.noneCarries(k.kind);
        if (none && !sent) {
            m_log.write(std::string("no line carries ") + k.name);
            sendState(4, k.cause);
        }
        sent = none;
    }
}

void EngineLoop::sendState(int state, const char* cause) {
    Json::Value v(Json::objectValue);
    v["state"] = state;
    if (cause) v["cause"] = cause;
    if (!m_socket.sendTo(m_args.noticePort, compact(v))) {
        m_log.write("could not send state " + std::to_string(state));
        return;
    }
    m_log.write("state " + std::to_string(state) + " sent");
}

void EngineLoop::poolMayBeEmpty() {
    if (m_pool.empty() && !m_noLineDue) m_noLineDue = Clock::now() + std::chrono::milliseconds(m_timing.noLineGraceMs);
}

bool EngineLoop::clientGone(Clock::time_point now) {
    if (m_args.idleSeconds > 0 && now - m_lastFromClient > std::chrono::seconds(m_args.idleSeconds)) {
        m_stopReason = "no word from the client for " + std::to_string(m_args.idleSeconds) + " s";
        return true;
    }
    if (!m_clientPortBound) return false;
    if (now < m_lastFromClient + std::chrono::milliseconds(m_timing.clientQuietMs) || now < m_nextClientCheck) return false;
    m_nextClientCheck = now + std::chrono::milliseconds(m_timing.clientCheckMs);
    const auto bound = m_clientPortBound(m_args.noticePort);
    m_clientPortMisses = bound == false ? m_clientPortMisses + 1 : 0;
    if (m_clientPortMisses >= 2) {
        m_stopReason = "the client's port " + std::to_string(m_args.noticePort) + " is closed";
        return true;
    }
    return false;
}

}  // namespace norvela::proxyengine
