// The relay on standalone Asio, one thread, C++20 coroutines.
#include "proxyengine/relay/relay.h"

#include "proxyengine/relay/lookup_ids.h"
#include "proxyengine/relay/owned_fd.h"
#include "proxyengine/relay/probe_schedule.h"
#include "proxyengine/relay/socks5.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <type_traits>
#include <utility>

#ifndef IP_TRANSPARENT
#define IP_TRANSPARENT 19
#endif
#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80
#endif
#ifndef IPV6_RECVORIGDSTADDR
#define IPV6_RECVORIGDSTADDR 74
#define IPV6_ORIGDSTADDR 74
#endif
#ifndef IP_RECVORIGDSTADDR
#define IP_RECVORIGDSTADDR 20
#define IP_ORIGDSTADDR 20
#endif

namespace norvela::proxyengine::relay {

namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSpliceChunk = 256 * 1024;
constexpr std::size_t kMaxDatagram = 65536;
constexpr std::size_t kMaxPending = 64;  // datagrams held while an association is made
// Descriptors a TCP flow holds (both sockets and a pipe each way) and an association holds
// before its reply sockets (the line's control connection and its UDP socket).
constexpr std::size_t kFlowDescriptors = 6;
constexpr std::size_t kAssociationDescriptors = 2;
// Kept out of the relay's budget for the engine's own files, sockets and /proc reads.
constexpr std::size_t kReservedDescriptors = 64;

// Lines are read as dead by the kernel when they stop answering on an idle flow.
void keepAlive(int fd) {
    const int on = 1, idle = 60, interval = 10, count = 6;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Out of descriptors or kernel memory: accepting again at once would only fail again.
bool outOfResources(const asio::error_code& ec) {
    const int e = ec.value();
    return ec.category() == asio::system_category() && (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

auto withError(asio::error_code& ec) { return asio::redirect_error(use_awaitable, ec); }

void setInt(int fd, int level, int option, int value) { setsockopt(fd, level, option, &value, sizeof value); }

socks5::Endpoint toSocks(const asio::ip::address_v4& a, std::uint16_t port) { return {a.to_uint(), port}; }
socks5::Endpoint6 toSocks6(const asio::ip::address_v6& a, std::uint16_t port) { return {a.to_bytes(), port}; }

std::optional<tcp::endpoint> lineEndpoint(const PoolLine& line) {
    asio::error_code ec;
    const auto address = asio::ip::make_address_v4(line.ip, ec);
    char* end = nullptr;
    const long port = std::strtol(line.port.c_str(), &end, 10);
    if (ec || !end || *end != '\0' || port <= 0 || port > 65535) return std::nullopt;
    return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

// Gives the descriptor to the socket, which owns it from then on; on failure it stays with
// `fd` and is closed with it.
template <class Socket, class Protocol>
void assignTo(Socket& socket, const Protocol& protocol, OwnedFd& fd, asio::error_code& ec) {
    socket.assign(protocol, fd.get(), ec);
    if (!ec) fd.release();
}

// Closes a socket when the time is up, unless cancelled first.
template <class Socket>
class Deadline {
public:
    Deadline(asio::io_context& io, const std::shared_ptr<Socket>& socket, Clock::duration after)
        : m_timer(std::make_shared<asio::steady_timer>(io, after)) {
        m_timer->async_wait([weak = std::weak_ptr<Socket>(socket)](const asio::error_code& ec) {
            if (ec) return;
            if (auto s = weak.lock()) {
                asio::error_code ignored;
                s->close(ignored);
            }
        });
    }
    ~Deadline() { m_timer->cancel(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::shared_ptr<asio::steady_timer> m_timer;
};

}  // namespace

struct Relay::Impl {
    Impl(RelaySettings settings, LinePool& pool, ProgramOfFlow programOf, EngineLog& log)
        : s(std::move(settings)), pool(pool), programOf(std::move(programOf)), log(log) {}

    RelaySettings s;
    LinePool& pool;
    ProgramOfFlow programOf;
    EngineLog& log;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    udp::socket udpListener{io};
    std::thread thread;
    std::atomic<std::uint64_t> tcpFlows{0};
    std::atomic<std::uint64_t> udpAssociations{0};
    ProbeSchedule probes{s.probeEvery, s.probeDownEvery, s.probeDownMax};  // relay thread only
    asio::steady_timer probeTimer{io};  // the probe loop's wait; cancelled to look again

    struct Association;
    std::map<udp::endpoint, std::shared_ptr<Association>> associations;  // relay thread only
    std::vector<std::uint8_t> datagram = std::vector<std::uint8_t>(kMaxDatagram);  // relay thread only: read into, dealt with at once

    // Round trips to the privileged process (which program a flow is, its sockets) wait for
    // it and for its lock; they run here so the relay's thread never waits for them.
    asio::thread_pool helpers{1};
    template <class F>
    static awaitable<std::invoke_result_t<F>> runHere(F f) {
        co_return f();
    }
    template <class F>
    awaitable<std::invoke_result_t<F>> offThread(F f) {
        co_return co_await asio::co_spawn(helpers, runHere(std::move(f)), use_awaitable);
    }

    // Descriptors: flows and associations take theirs before they are made, so the engine
    // never runs out; the accept loop sleeps while there is no room.
    std::size_t budget = 0;
    std::atomic<std::size_t> inUse{0};  // written on the relay thread only
    asio::steady_timer roomTimer{io};    // the accept loop's wait for room
    bool fullLogged = false;
    bool acceptPaused = false;  // logged once until an accept works again

    void sizeBudget() {
        if (s.descriptorBudget) {
            budget = s.descriptorBudget;
            return;
        }
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = limit.rlim_max = 1024;
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t{1} << 20);
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        const std::size_t total = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : limit.rlim_cur;
        budget = total > 2 * kReservedDescriptors ? total - kReservedDescriptors : total / 2;
    }

    bool take(std::size_t n) {
        if (inUse.load() + n > budget) {
            if (!fullLogged) {
                log.write("relay: every descriptor of its budget (" + std::to_string(budget) +
                          ") is in use; new flows wait, new associations are dropped");
                fullLogged = true;
            }
            return false;
        }
        inUse += n;
        return true;
    }
    void give(std::size_t n) {
        inUse -= n;
        if (fullLogged && inUse.load() + 4 * kFlowDescriptors < budget) fullLogged = false;
        roomTimer.cancel();
    }
    // Descriptors held for as long as something keeps this.
    struct Held {
        Impl& r;
        std::size_t n;
        ~Held() { r.give(n); }
    };
    awaitable<void> waitForRoom(Clock::duration atMost) {
        roomTimer.expires_after(atMost);
        asio::error_code ec;
        co_await roomTimer.async_wait(withError(ec));
    }

    // A socket of the engine's own that the table lets out as it is (the bypass mark); -1 when none.
    int bypassSocket(bool tcp) {
        if (s.sockets.upstream) return s.sockets.upstream(tcp);
        const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        if (fd >= 0 && s.upstreamMark) setInt(fd, SOL_SOCKET, SO_MARK, static_cast<int>(s.upstreamMark));
        return fd;
    }

    // An upstream socket (the bypass mark on it), as a descriptor the caller owns; -1 when none.
    // Where the privileged process makes them, each is a round trip to it: a few of each kind
    // are made ahead, so a new flow or association takes one at once, and the stock is filled
    // again off the relay's thread.
    static constexpr std::size_t kSpareUpstream = 4;
    struct Spares {
        std::vector<OwnedFd> fds;
        bool filling = false;
    };
    Spares spares[2];  // by kind (TCP, UDP); relay thread only
    awaitable<OwnedFd> upstreamSocket(bool tcp) {
        if (!s.sockets.upstream) co_return OwnedFd(bypassSocket(tcp));  // made here: no round trip
        Spares& stock = spares[tcp ? 0 : 1];
        OwnedFd fd;
        if (!stock.fds.empty()) {
            fd = std::move(stock.fds.back());
            stock.fds.pop_back();
        } else {
            fd = co_await offThread([this, tcp] { return OwnedFd(bypassSocket(tcp)); });
        }
        if (!stock.filling && fd.valid()) {
            stock.filling = true;
            asio::co_spawn(io, fillSpares(tcp), asio::detached);
        }
        co_return fd;
    }
    awaitable<void> fillSpares(bool tcp) {
        Spares& stock = spares[tcp ? 0 : 1];
        while (stock.fds.size() < kSpareUpstream) {
            OwnedFd fd = co_await offThread([this, tcp] { return OwnedFd(bypassSocket(tcp)); });
            if (!fd.valid()) break;
            stock.fds.push_back(std::move(fd));
        }
        stock.filling = false;
    }

    // The way of a program's new flow; while it is held, looked at again every 100 ms up to
    // the hold limit (nullopt: still undecided then).
    awaitable<std::optional<FlowWay>> wayFor(const std::optional<ProcessKey>& program) {
        if (!s.wayOf) co_return FlowWay::Route;
        FlowWay way = s.wayOf(program);
        const auto until = Clock::now() + s.holdLimit;
        asio::steady_timer timer(io);
        while (way == FlowWay::Hold && Clock::now() < until) {
            timer.expires_after(std::chrono::milliseconds(100));
            asio::error_code ec;
            co_await timer.async_wait(withError(ec));
            way = s.wayOf(program);
        }
        if (way == FlowWay::Hold) co_return std::nullopt;
        co_return way;
    }

    // An upstream TCP socket (no delay), not connected yet; nullptr when none could be had.
    awaitable<std::shared_ptr<tcp::socket>> upstreamTcp() {
        auto socket = std::make_shared<tcp::socket>(io);
        OwnedFd fd = co_await upstreamSocket(true);
        if (!fd.valid()) co_return nullptr;
        asio::error_code ec;
        assignTo(*socket, tcp::v4(), fd, ec);
        if (ec) co_return nullptr;
        setInt(socket->native_handle(), IPPROTO_TCP, TCP_NODELAY, 1);
        co_return socket;
    }
    // Gives `socket` an upstream UDP descriptor; the error when none could be had.
    awaitable<asio::error_code> upstreamUdp(udp::socket& socket) {
        OwnedFd fd = co_await upstreamSocket(false);
        asio::error_code ec = fd.valid() ? asio::error_code() : asio::error::no_descriptors;
        if (!ec) assignTo(socket, udp::v4(), fd, ec);
        co_return ec;
    }

    // A connection straight to the flow's destination from a bypass socket.
    awaitable<std::shared_ptr<tcp::socket>> openDirect(const tcp::endpoint& destination) {
        auto socket = co_await upstreamTcp();
        if (!socket) co_return nullptr;
        asio::error_code ec;
        const Deadline<tcp::socket> deadline(io, socket, s.connectTimeout);
        co_await socket->async_connect(destination, withError(ec));
        co_return ec ? nullptr : socket;
    }

    // A connection to the line with the SOCKS5 greeting (and the account, if the line
    // wants one) done. Failing lines are marked down; a line that answered is marked up
    // with its handshake time.
    // Handshakes under way with each line: a burst of flows (a program opening hundreds of
    // connections at once) waits its turn instead of flooding a line that then greets too
    // slowly and would be taken for down.
    static constexpr int kMaxOpening = 32;
    struct Opening {
        int count = 0;
        std::deque<std::shared_ptr<asio::steady_timer>> waiting;
    };
    std::map<std::string, Opening> opening;  // relay thread only
    awaitable<void> enterLine(const std::string& address) {
        Opening& o = opening[address];
        if (o.count < kMaxOpening) {
            ++o.count;
            co_return;
        }
        auto turn = std::make_shared<asio::steady_timer>(io, Clock::time_point::max());
        o.waiting.push_back(turn);
        asio::error_code ec;
        co_await turn->async_wait(withError(ec));  // cancelled: the slot is ours
    }
    void leaveLine(const std::string& address) {
        const auto it = opening.find(address);
        if (it == opening.end()) return;
        if (!it->second.waiting.empty()) {
            it->second.waiting.front()->cancel();  // its slot passes on
            it->second.waiting.pop_front();
        } else if (--it->second.count == 0) {
            opening.erase(it);
        }
    }
    struct LeaveLine {
        Impl& r;
        std::string address;
        ~LeaveLine() { r.leaveLine(address); }
    };

    awaitable<std::shared_ptr<tcp::socket>> openLine(const PoolLine& line) {
        const auto endpoint = lineEndpoint(line);
        if (!endpoint) {
            pool.markDown(line.address());
            co_return nullptr;
        }
        co_await enterLine(line.address());
        const LeaveLine leave{*this, line.address()};
        auto socket = co_await upstreamTcp();
        if (!socket) co_return nullptr;
        asio::error_code ec;
        keepAlive(socket->native_handle());
        const auto started = Clock::now();
        const Deadline<tcp::socket> deadline(io, socket, s.connectTimeout);
        std::string failure;
        co_await socket->async_connect(*endpoint, withError(ec));
        if (ec) failure = "connect: " + ec.message();
        const bool account = !s.user.empty();
        if (failure.empty()) {
            const auto hello = socks5::greeting(account);
            co_await asio::async_write(*socket, asio::buffer(hello), withError(ec));
            std::array<std::uint8_t, 2> choice{};
            if (!ec) co_await asio::async_read(*socket, asio::buffer(choice), withError(ec));
            const auto method = ec ? std::nullopt : socks5::parseMethodChoice(choice.data(), choice.size());
            if (!method) {
                failure = ec ? "greeting: " + ec.message() : std::string("greeting: not a SOCKS5 answer");
            } else if (*method == socks5::kUserPass && account) {
                const auto request = socks5::userPassRequest(s.user, s.password);
                std::array<std::uint8_t, 2> status{};
                co_await asio::async_write(*socket, asio::buffer(request), withError(ec));
                if (!ec) co_await asio::async_read(*socket, asio::buffer(status), withError(ec));
                if (ec || !socks5::parseUserPassReply(status.data(), status.size())) failure = "the line refused the account";
            } else if (*method != socks5::kNoAuth) {
                failure = "the line accepts none of our methods";
            }
        }
        if (!failure.empty()) {
            if (!pool.isDown(line.address())) log.write("line " + line.address() + " is down (" + failure + ")");
            pool.markDown(line.address());
            probed(line.address(), false);
            co_return nullptr;
        }
        const bool wasDown = pool.isDown(line.address());
        pool.recordHandshake(line.address(), std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
        if (wasDown) log.write("line " + line.address() + " is up again");
        probed(line.address(), true);
        co_return socket;
    }

    // Sends a request on an opened line and reads the reply; nullopt when the line broke.
    awaitable<std::optional<socks5::Reply>> ask(tcp::socket& socket, std::uint8_t command, socks5::Endpoint target) {
        co_return co_await askWith(socket, socks5::request(command, target));
    }

    awaitable<std::optional<socks5::Reply>> askWith(tcp::socket& socket, socks5::Bytes request) {
        asio::error_code ec;
        co_await asio::async_write(socket, asio::buffer(request), withError(ec));
        std::array<std::uint8_t, 262> reply{};
        if (!ec) co_await asio::async_read(socket, asio::buffer(reply.data(), 5), withError(ec));
        if (ec) co_return std::nullopt;
        const auto length = socks5::replyLength(reply.data(), 5);
        if (!length || *length > reply.size()) co_return std::nullopt;
        co_await asio::async_read(socket, asio::buffer(reply.data() + 5, *length - 5), withError(ec));
        if (ec) co_return std::nullopt;
        co_return socks5::parseReply(reply.data(), *length);
    }

    // A request (CONNECT, UDP ASSOCIATE) carried through the program's line for that kind of
    // traffic. A line that refuses it on its own account, or says nothing within the reply
    // time, is marked as refusing that kind and the next line is tried; a refusal on the
    // destination's account comes back as it is (the line works).
    struct Carried {
        std::shared_ptr<tcp::socket> socket;
        PoolLine line;
        socks5::Reply reply;
    };
    awaitable<std::optional<Carried>> throughLines(std::optional<ProcessKey> program, Traffic kind, std::uint8_t command,
                                                   socks5::Endpoint target) {
        const char* what = kind == Traffic::Tcp ? "TCP" : "UDP";
        std::set<std::string> tried;
        for (int attempt = 0; attempt < 4; ++attempt) {
            const auto line = program ? pool.lineFor(*program, kind) : pool.bestLine(kind);
            if (!line || !tried.insert(line->address()).second) break;
            const auto socket = co_await openLine(*line);
            if (!socket) continue;
            std::optional<socks5::Reply> reply;
            {
                const Deadline<tcp::socket> deadline(io, socket, s.replyTimeout);
                reply = co_await ask(*socket, command, target);
            }
            const bool timedOut = !reply && !socket->is_open();  // the deadline closed it
            if (reply && socks5::classifyReply(reply->code) != socks5::Refusal::Line) {
                pool.recordCarried(line->address(), kind);
                unansweredConnect.erase(line->address());
                co_return Carried{socket, *line, *reply};
            }
            if (timedOut && command == socks5::kConnect && !secondSilence(line->address(), target)) {
                // One destination that keeps the line waiting may be the destination's fault
                // (the line is still trying it): the flow fails, the line stays.
                asio::error_code ec;
                socket->close(ec);
                continue;
            }
            if (!pool.refuses(line->address(), kind)) {
                log.write("line " + line->address() + " cannot carry " + what + " (" +
                          (reply ? "refused, code " + std::to_string(reply->code) : std::string("no reply in time")) +
                          "); new flows of that kind go elsewhere");
            }
            pool.markRefused(line->address(), kind);
            asio::error_code ec;
            socket->close(ec);
        }
        co_return std::nullopt;
    }

    // An opened line (greeting done) for a program's traffic of one kind, trying the next
    // line when one cannot be opened.
    awaitable<std::pair<std::shared_ptr<tcp::socket>, PoolLine>> lineForFlow(const std::optional<ProcessKey>& program,
                                                                             Traffic kind = Traffic::Tcp) {
        std::set<std::string> tried;
        for (int attempt = 0; attempt < 4; ++attempt) {
            const auto line = program ? pool.lineFor(*program, kind) : pool.bestLine(kind);
            if (!line || !tried.insert(line->address()).second) break;
            if (auto socket = co_await openLine(*line)) co_return std::make_pair(socket, *line);
        }
        co_return std::make_pair(std::shared_ptr<tcp::socket>(), PoolLine{});
    }

    // CONNECTs a line left unanswered, by line: the last destination. A second one to
    // another destination, with nothing carried between, is the line's fault.
    std::map<std::string, socks5::Endpoint> unansweredConnect;  // relay thread only
    bool secondSilence(const std::string& line, socks5::Endpoint target) {
        const auto [it, first] = unansweredConnect.try_emplace(line, target);
        if (first || it->second == target) return false;
        unansweredConnect.erase(it);
        return true;
    }

    // One carried TCP flow: its two sockets and, each way, a pipe through which splice moves
    // the bytes inside the kernel, so a flow costs no copy through the relay's memory and no
    // buffer of its own. A way's pipe is made when its first bytes come, so a flow that only
    // idles holds none. Both ways are driven by readiness callbacks on this one object (no
    // coroutine per way): a failure either way ends both, and one side's orderly end is passed
    // on while the other way runs out. The flow ends when neither way waits any more.
    class Flow : public std::enable_shared_from_this<Flow> {
    public:
        Flow(std::shared_ptr<tcp::socket> a, std::shared_ptr<tcp::socket> b, std::shared_ptr<Held> held)
            : m_sides{std::move(a), std::move(b)}, m_held(std::move(held)) {}

        static void start(std::shared_ptr<tcp::socket> a, std::shared_ptr<tcp::socket> b, std::shared_ptr<Held> held) {
            const auto flow = std::make_shared<Flow>(std::move(a), std::move(b), std::move(held));
            asio::error_code ec;
            for (const auto& side : flow->m_sides) side->non_blocking(true, ec);
            flow->waitRead(0);
            flow->waitRead(1);
        }

    private:
        // Way 0 carries side 0's bytes to side 1, way 1 the other way.
        struct Way {
            std::optional<SplicePipe> pipe;  // made with the way's first bytes
            std::size_t inPipe = 0;  // bytes read from the sender, not yet written on
            bool ended = false;      // the sender finished
        };

        void waitRead(int w) {
            m_sides[w]->async_wait(tcp::socket::wait_read, [self = shared_from_this(), w](const asio::error_code& ec) {
                if (ec) self->fail();
                else self->pump(w);
            });
        }
        void waitWrite(int w) {
            m_sides[1 - w]->async_wait(tcp::socket::wait_write, [self = shared_from_this(), w](const asio::error_code& ec) {
                if (ec) self->fail();
                else self->pump(w);
            });
        }

        // Moves what can move now, then waits for the sender or the receiver.
        void pump(int w) {
            if (m_failed) return;
            Way& way = m_ways[w];
            const int in = m_sides[w]->native_handle(), out = m_sides[1 - w]->native_handle();
            if (!way.pipe && !(way.pipe = SplicePipe::open())) return fail();
            for (;;) {
                bool drained = false;
                if (!way.ended) {
                    const ssize_t n = splice(in, nullptr, way.pipe->write.get(), nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                    if (n > 0) way.inPipe += static_cast<std::size_t>(n);
                    else if (n == 0) way.ended = true;
                    else if (errno == EAGAIN) drained = true;
                    else if (errno != EINTR) return fail();
                }
                while (way.inPipe > 0) {
                    const ssize_t n = splice(way.pipe->read.get(), nullptr, out, nullptr, way.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                    if (n > 0) way.inPipe -= static_cast<std::size_t>(n);
                    else if (n < 0 && errno == EAGAIN) return waitWrite(w);
                    else if (n < 0 && errno == EINTR) continue;
                    else return fail();
                }
                if (way.ended) {
                    // Passed on; the other way goes on until its sender ends too.
                    way.pipe.reset();
                    asio::error_code ec;
                    m_sides[1 - w]->shutdown(tcp::socket::shutdown_send, ec);
                    return;
                }
                if (drained) return waitRead(w);  // the pipe is empty here
            }
        }

        void fail() {
            if (m_failed) return;
            m_failed = true;
            asio::error_code ec;
            for (const auto& side : m_sides) side->close(ec);  // what still waits is cancelled
            for (Way& way : m_ways) way.pipe.reset();
        }

        std::shared_ptr<tcp::socket> m_sides[2];
        Way m_ways[2];
        std::shared_ptr<Held> m_held;  // the flow's descriptors, given back when it ends
        bool m_failed = false;
    };

    awaitable<void> tcpFlow(std::shared_ptr<tcp::socket> client, std::shared_ptr<Held> held) {
        asio::error_code ec;
        const auto original = client->local_endpoint(ec);
        const auto peer = client->remote_endpoint(ec);
        // Diverted flows never go to loopback; a connection straight to the listener is
        // some local program trying to use the user's line as a proxy of its own.
        if (ec || original.address().is_loopback()) co_return;
        const std::uint32_t ca = peer.address().to_v4().to_uint(), da = original.address().to_v4().to_uint();
        const std::uint16_t cp = peer.port(), dp = original.port();
        const auto program = co_await offThread([this, ca, cp, da, dp] { return programOf(true, ca, cp, da, dp); });
        const auto way = co_await wayFor(program);
        if (!way) co_return;  // no verdict in time: the flow ends, nothing left unrouted
        if (*way == FlowWay::Direct) {
            auto direct = co_await openDirect(original);
            if (!direct) co_return;
            ++tcpFlows;
            Flow::start(client, direct, std::move(held));
            co_return;
        }
        const auto carried = co_await throughLines(program, Traffic::Tcp, socks5::kConnect,
                                                   toSocks(original.address().to_v4(), original.port()));
        if (!carried) {
            log.write("no line could carry a TCP flow to " + original.address().to_string() + ":" +
                      std::to_string(original.port()));
            co_return;
        }
        // The line is up but could not reach the destination: the program sees the refusal.
        if (carried->reply.code != 0) co_return;
        ++tcpFlows;
        Flow::start(client, carried->socket, std::move(held));
    }

    // What a TCP listener's accepted connection becomes.
    enum class Accepted { Flow, Flow6, Lookup };

    awaitable<void> acceptLoop(tcp::acceptor& from, Accepted kind) {
        for (;;) {
            // Room for the flow first: while there is none, connections wait in the backlog.
            while (!take(kFlowDescriptors)) {
                co_await waitForRoom(std::chrono::seconds(5));
                if (!from.is_open()) co_return;
            }
            std::shared_ptr<Held> held(new Held{*this, kFlowDescriptors});
            auto client = std::make_shared<tcp::socket>(io);
            asio::error_code ec;
            co_await from.async_accept(*client, withError(ec));
            if (ec == asio::error::operation_aborted || !from.is_open()) co_return;
            if (ec) {
                if (outOfResources(ec)) {
                    // Pause, never spin: try again when a flow ends or a moment has passed.
                    if (!acceptPaused) log.write("relay: accept paused (" + ec.message() + ")");
                    acceptPaused = true;
                    held.reset();
                    co_await waitForRoom(std::chrono::milliseconds(250));
                }
                continue;
            }
            acceptPaused = false;
            client->set_option(tcp::no_delay(true), ec);
            switch (kind) {
            case Accepted::Flow: asio::co_spawn(io, tcpFlow(std::move(client), std::move(held)), asio::detached); break;
            case Accepted::Flow6: asio::co_spawn(io, tcpFlow6(std::move(client), std::move(held)), asio::detached); break;
            case Accepted::Lookup: asio::co_spawn(io, lookupTcpFlow(std::move(client), std::move(held)), asio::detached); break;
            }
        }
    }

    // One SOCKS5 UDP association per source of a routed program.
    struct Association : std::enable_shared_from_this<Association> {
        Association(Impl& relay, udp::endpoint client) : r(relay), client(client), relaySocket(relay.io) {}
        Impl& r;
        udp::endpoint client;
        std::shared_ptr<tcp::socket> control;
        udp::socket relaySocket;
        std::map<udp::endpoint, std::shared_ptr<udp::socket>> replySockets;  // by original destination
        std::map<udp::endpoint, Clock::time_point> replyUsed;                // last datagram either way
        std::set<udp::endpoint> replyMaking;                                  // asked of the privileged process
        // Datagrams that wait for the association or for their reply socket: towards the
        // line (program's) and towards the program (line's, by source).
        std::deque<std::pair<udp::endpoint, std::vector<std::uint8_t>>> pending;
        std::deque<std::pair<udp::endpoint, std::vector<std::uint8_t>>> pendingBack;
        bool ready = false;
        bool direct = false;  // datagrams go straight to their destinations, without the SOCKS5 header
        // The program and the line it was carried through: when the program is given another
        // line (its TCP was refused, its line went down), the association follows it.
        std::optional<ProcessKey> program;
        std::string lineAddress;
        std::uint64_t poolMoves = 0;
        std::optional<udp::endpoint> lastDestination;  // of the program's last datagram
        bool closed = false;
        Clock::time_point lastActive = Clock::now();

        void close() {
            if (closed) return;
            closed = true;
            asio::error_code ec;
            if (control) control->close(ec);
            relaySocket.close(ec);
            for (auto& [_, s] : replySockets) s->close(ec);
            r.give(kAssociationDescriptors + replySockets.size());
            replySockets.clear();
            r.associations.erase(client);
        }

        void send(const udp::endpoint& destination, const std::uint8_t* data, std::size_t size) {
            // A closed association must not open a reply socket: it would take the program's
            // next datagrams and nobody would ever read them.
            if (closed) return;
            if (ready && program && r.pool.moves() != poolMoves) {
                poolMoves = r.pool.moves();
                if (r.pool.assignedLine(*program) != lineAddress) {
                    // A new association, through the program's line now, takes this datagram.
                    const auto keep = shared_from_this();
                    Impl& relay = r;
                    const udp::endpoint from = client;
                    relay.log.write("UDP from port " + std::to_string(from.port()) + " follows its program off line " + lineAddress);
                    close();
                    relay.onDatagram(from, destination, data, size);
                    return;
                }
            }
            lastActive = Clock::now();
            lastDestination = destination;
            const auto reply = replySockets.find(destination);
            if (reply == replySockets.end()) makeReplySocket(destination);
            if (!ready || reply == replySockets.end()) {
                if (pending.size() < kMaxPending) pending.emplace_back(destination, std::vector<std::uint8_t>(data, data + size));
                return;
            }
            replyUsed[destination] = lastActive;
            asio::error_code ec;
            if (direct) {
                relaySocket.send_to(asio::buffer(data, size), destination, 0, ec);
                return;
            }
            const auto packet = destination.address().is_v6()
                                    ? socks5::udpDatagram6(toSocks6(destination.address().to_v6(), destination.port()), data, size)
                                    : socks5::udpDatagram(toSocks(destination.address().to_v4(), destination.port()), data, size);
            relaySocket.send(asio::buffer(packet), 0, ec);
        }

        void sendBack(const udp::endpoint& source, const std::uint8_t* data, std::size_t size) {
            lastActive = Clock::now();
            const auto reply = replySockets.find(source);
            if (reply == replySockets.end()) {
                makeReplySocket(source);
                if (pendingBack.size() < kMaxPending) pendingBack.emplace_back(source, std::vector<std::uint8_t>(data, data + size));
                return;
            }
            replyUsed[source] = lastActive;
            asio::error_code ec;
            reply->second->send(asio::buffer(data, size), 0, ec);
        }

        // What waited and may go now.
        void flush() {
            for (auto* queue : {&pending, &pendingBack}) {
                std::deque<std::pair<udp::endpoint, std::vector<std::uint8_t>>> waiting;
                waiting.swap(*queue);
                const bool toLine = queue == &pending;
                for (auto& [endpoint, data] : waiting) {
                    const bool canGo = replySockets.contains(endpoint) && (ready || !toLine);
                    const bool stillComing = replyMaking.contains(endpoint) || (toLine && !ready);
                    if (canGo) {
                        if (toLine) send(endpoint, data.data(), data.size());
                        else sendBack(endpoint, data.data(), data.size());
                    } else if (stillComing) {
                        queue->emplace_back(endpoint, std::move(data));
                    }
                }
            }
        }

        // A socket that speaks as the original destination towards the program; it also
        // receives what the program sends there next (the kernel prefers it to the listener).
        // Made once per destination, off the relay's thread; what comes meanwhile waits.
        void makeReplySocket(const udp::endpoint& destination) {
            if (closed || replyMaking.contains(destination) || replySockets.contains(destination)) return;
            if (destination.address().is_v6() != client.address().is_v6()) return;  // no way to answer as it
            if (!r.take(1)) return;
            replyMaking.insert(destination);
            asio::co_spawn(r.io, makeReply(shared_from_this(), destination), asio::detached);
        }

        static awaitable<void> makeReply(std::shared_ptr<Association> self, udp::endpoint destination) {
            Impl& r = self->r;
            auto socket = std::make_shared<udp::socket>(r.io);
            asio::error_code ec;
            if (destination.address().is_v6()) {
                const Ipv6Bytes address = destination.address().to_v6().to_bytes();
                const std::uint16_t port = destination.port();
                // Not one ?: expression with the co_await: GCC destroys its result twice there.
                OwnedFd fd(-EAFNOSUPPORT);
                if (r.s.sockets.reply6) {
                    fd = co_await r.offThread([&r, address, port] {
                        const int made = r.s.sockets.reply6(address, port);
                        return OwnedFd(made >= 0 ? made : -(errno ? errno : EIO));
                    });
                }
                if (!fd.valid()) ec = asio::error_code(-fd.get(), asio::system_category());
                else assignTo(*socket, udp::v6(), fd, ec);
            } else if (r.s.sockets.reply) {
                const std::uint32_t address = destination.address().to_v4().to_uint();
                const std::uint16_t port = destination.port();
                OwnedFd fd = co_await r.offThread([&r, address, port] {
                    const int made = r.s.sockets.reply(address, port);
                    return OwnedFd(made >= 0 ? made : -(errno ? errno : EIO));
                });
                if (!fd.valid()) ec = asio::error_code(-fd.get(), asio::system_category());
                else assignTo(*socket, udp::v4(), fd, ec);
            } else {
                socket->open(udp::v4(), ec);
                if (!ec) {
                    setInt(socket->native_handle(), SOL_IP, IP_TRANSPARENT, 1);
                    setInt(socket->native_handle(), SOL_SOCKET, SO_REUSEADDR, 1);
                    socket->bind(destination, ec);
                }
            }
            if (!ec) socket->connect(self->client, ec);
            self->replyMaking.erase(destination);
            if (ec || self->closed) {
                if (ec) {
                    r.log.write("cannot answer as " + destination.address().to_string() + ":" +
                                std::to_string(destination.port()) + ": " + ec.message());
                }
                asio::error_code ignored;
                socket->close(ignored);
                r.give(1);
                if (!self->closed) self->flush();  // drops what waited for it
                co_return;
            }
            self->replySockets[destination] = socket;
            self->replyUsed[destination] = Clock::now();
            asio::co_spawn(r.io, readFromProgram(self, socket, destination), asio::detached);
            self->flush();
        }

        // Datagrams are read once their socket has some, into the relay's one buffer (only the
        // relay's thread reads, and each datagram is dealt with before the next read), so an
        // association and its reply sockets hold no buffer of their own. At most a burst at a
        // time, so one busy socket does not starve the others.
        static constexpr int kBurst = 64;
        static awaitable<void> readFromProgram(std::shared_ptr<Association> self, std::shared_ptr<udp::socket> socket,
                                               udp::endpoint destination) {
            std::vector<std::uint8_t>& buffer = self->r.datagram;
            asio::error_code ec;
            socket->non_blocking(true, ec);
            while (!self->closed && socket->is_open()) {
                co_await socket->async_wait(udp::socket::wait_read, withError(ec));
                if (ec) {
                    if (ec == asio::error::operation_aborted || self->closed || !socket->is_open()) co_return;
                    continue;
                }
                for (int i = 0; i < kBurst && !self->closed && socket->is_open(); ++i) {
                    const std::size_t n = socket->receive(asio::buffer(buffer), 0, ec);
                    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
                    if (ec) continue;  // an ICMP error from the program's side; keep going
                    self->send(destination, buffer.data(), n);
                }
            }
        }

        static awaitable<void> setUp(std::shared_ptr<Association> self, udp::endpoint destination) {
            Impl& r = self->r;
            const udp::endpoint client = self->client;
            const auto program = co_await r.offThread([&r, client, destination] { return r.programOfDatagram(client, destination); });
            if (self->closed) co_return;
            const auto way = co_await r.wayFor(program);
            if (!way || self->closed) {
                self->close();
                co_return;
            }
            if (*way == FlowWay::Direct) {
                const asio::error_code ec = co_await r.upstreamUdp(self->relaySocket);
                if (ec || self->closed) {
                    self->close();
                    co_return;
                }
                self->direct = true;
                self->ready = true;
                self->flush();
                asio::co_spawn(r.io, readFromLine(self), asio::detached);
                asio::co_spawn(r.io, idleCheck(self), asio::detached);
                co_return;
            }
            const auto carried = co_await r.throughLines(program, Traffic::Udp, socks5::kUdpAssociate, socks5::Endpoint{});
            if (!carried || self->closed) {
                if (!carried) r.log.write("no line could carry UDP from port " + std::to_string(self->client.port()));
                self->close();
                co_return;
            }
            const PoolLine& line = carried->line;
            self->control = carried->socket;
            const auto& reply = carried->reply;
            if (reply.code != 0 || !reply.boundIsIpv4) {
                r.log.write("line " + line.address() + " refused a UDP association");
                self->close();
                co_return;
            }
            auto relayAddress = asio::ip::address_v4(reply.bound.address);
            if (relayAddress.is_unspecified()) relayAddress = lineEndpoint(line)->address().to_v4();
            asio::error_code ec = co_await r.upstreamUdp(self->relaySocket);
            if (!ec) self->relaySocket.connect(udp::endpoint(relayAddress, reply.bound.port), ec);
            if (ec || self->closed) {
                self->close();
                co_return;
            }
            ++r.udpAssociations;
            if (program) {
                self->program = program;
                self->lineAddress = line.address();
                self->poolMoves = r.pool.moves();
            }
            self->ready = true;
            self->flush();
            asio::co_spawn(r.io, readFromLine(self), asio::detached);
            asio::co_spawn(r.io, watchControl(self), asio::detached);
            asio::co_spawn(r.io, idleCheck(self), asio::detached);
        }

        static awaitable<void> readFromLine(std::shared_ptr<Association> self) {
            std::vector<std::uint8_t>& buffer = self->r.datagram;
            asio::error_code ec;
            self->relaySocket.non_blocking(true, ec);
            while (!self->closed) {
                co_await self->relaySocket.async_wait(udp::socket::wait_read, withError(ec));
                if (ec) {
                    if (ec == asio::error::operation_aborted || self->closed) co_return;
                    continue;
                }
                for (int i = 0; i < kBurst && !self->closed; ++i) {
                    udp::endpoint sender;
                    const std::size_t n = self->relaySocket.receive_from(asio::buffer(buffer), sender, 0, ec);
                    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
                    if (ec) continue;
                    self->fromLine(sender, buffer.data(), n);
                }
            }
        }

        // One datagram from the line (or, going direct, from a destination).
        void fromLine(const udp::endpoint& sender, const std::uint8_t* data, std::size_t n) {
            asio::error_code ec;
            {
                if (direct) {
                    // Only from where the program has sent to, as a NAT lets answers in.
                    const auto reply = replySockets.find(sender);
                    if (reply == replySockets.end()) return;
                    lastActive = Clock::now();
                    replyUsed[sender] = lastActive;
                    reply->second->send(asio::buffer(data, n), 0, ec);
                    return;
                }
                const auto packet = socks5::parseUdpDatagram(data, n);
                if (!packet) return;
                const udp::endpoint source =
                    packet->sourceIsIpv6 ? udp::endpoint(asio::ip::address_v6(packet->source6.address), packet->source6.port)
                                         : udp::endpoint(asio::ip::address_v4(packet->source.address), packet->source.port);
                sendBack(source, data + packet->payloadOffset, n - packet->payloadOffset);
            }
        }

        // The association lives as long as its control connection (RFC 1928, section 7).
        static awaitable<void> watchControl(std::shared_ptr<Association> self) {
            std::array<std::uint8_t, 64> sink{};
            asio::error_code ec;
            while (!self->closed && !ec) co_await self->control->async_read_some(asio::buffer(sink), withError(ec));
            self->close();
        }

        // Ends the association when it idles, and its reply sockets that idle on their own.
        static awaitable<void> idleCheck(std::shared_ptr<Association> self) {
            asio::steady_timer timer(self->r.io);
            while (!self->closed) {
                timer.expires_after(std::chrono::seconds(1));
                asio::error_code ec;
                co_await timer.async_wait(withError(ec));
                const auto now = Clock::now();
                if (now - self->lastActive > self->r.s.udpIdle) {
                    if (!self->direct && co_await self->programKeepsItsSocket()) {
                        self->lastActive = Clock::now();  // asked again after the next silence
                        continue;
                    }
                    self->close();
                    break;
                }
                self->expireReplySockets(now);
            }
        }

        // Whether the program still has the socket this association carries (its group is
        // still found for the socket's address), asked off the relay's thread.
        awaitable<bool> programKeepsItsSocket() {
            if (!lastDestination) co_return false;
            const udp::endpoint from = client, to = *lastDestination;
            Impl& relay = r;
            const auto program = co_await r.offThread([&relay, from, to] { return relay.programOfDatagram(from, to); });
            co_return program.has_value() && !closed;
        }

        void expireReplySockets(Clock::time_point now) {
            for (auto it = replySockets.begin(); it != replySockets.end();) {
                const auto used = replyUsed.find(it->first);
                if (used != replyUsed.end() && now - used->second <= r.s.replyIdle) {
                    ++it;
                    continue;
                }
                asio::error_code ec;
                it->second->close(ec);
                replyUsed.erase(it->first);
                it = replySockets.erase(it);
                r.give(1);
            }
        }
    };

    void onDatagram(const udp::endpoint& client, const udp::endpoint& destination, const std::uint8_t* data,
                    std::size_t size) {
        if (destination.address().is_loopback()) return;  // not diverted: sent to the listener itself
        auto it = associations.find(client);
        if (it != associations.end()) {
            it->second->send(destination, data, size);
            return;
        }
        if (!take(kAssociationDescriptors)) return;  // no room: the datagram is lost, as on a full link
        auto association = std::make_shared<Association>(*this, client);
        associations.emplace(client, association);
        // Queued first: the set-up may run (and fail, closing the association) at once.
        association->send(destination, data, size);
        asio::co_spawn(io, Association::setUp(association, destination), asio::detached);
    }

    // An address as the kernel wrote it (IPv4 or IPv6), as an endpoint; nullopt for anything else.
    static std::optional<udp::endpoint> endpointOf(const void* data, std::size_t size) {
        sockaddr_storage a{};
        std::memcpy(&a, data, std::min(size, sizeof a));
        if (a.ss_family == AF_INET && size >= sizeof(sockaddr_in)) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
            return udp::endpoint(asio::ip::address_v4(ntohl(v4.sin_addr.s_addr)), ntohs(v4.sin_port));
        }
        if (a.ss_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &v6.sin6_addr, 16);
            return udp::endpoint(asio::ip::address_v6(bytes), ntohs(v6.sin6_port));
        }
        return std::nullopt;
    }

    // Diverted datagrams of one transparent listener (127.0.0.1 or ::1), each with the
    // destination the program sent it to.
    awaitable<void> udpLoop(udp::socket& listener) {
        std::vector<std::uint8_t> buffer(kMaxDatagram);
        for (;;) {
            asio::error_code ec;
            co_await listener.async_wait(udp::socket::wait_read, withError(ec));
            if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
            for (;;) {
                sockaddr_storage from{};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sockaddr_in6))];
                iovec iov{buffer.data(), buffer.size()};
                msghdr msg{};
                msg.msg_name = &from;
                msg.msg_namelen = sizeof from;
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                const ssize_t n = recvmsg(listener.native_handle(), &msg, MSG_DONTWAIT);
                if (n < 0) break;
                std::optional<udp::endpoint> destination;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
                        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR))
                        destination = endpointOf(CMSG_DATA(c), c->cmsg_len - CMSG_LEN(0));
                }
                const auto client = endpointOf(&from, msg.msg_namelen);
                if (!destination || !client || destination->protocol() != client->protocol()) continue;
                onDatagram(*client, *destination, buffer.data(), static_cast<std::size_t>(n));
            }
        }
    }

    // ---- IPv6 of routed programs ----
    // Diverted to listeners on ::1 and asked of the line with IPv6 addresses (address type 4).
    // A line that answers that it cannot carry IPv6 has the group's IPv6 refused, so programs
    // fall back to IPv4 at once, until the lines change.
    tcp::acceptor acceptor6{io};
    udp::socket udpListener6{io};
    bool ipv6Refused = false;  // relay thread only

    std::optional<ProcessKey> programOfDatagram(const udp::endpoint& client, const udp::endpoint& destination) {
        if (client.address().is_v6() && destination.address().is_v6())
            return s.programOf6 ? s.programOf6(false, client.address().to_v6().to_bytes(), client.port(),
                                               destination.address().to_v6().to_bytes(), destination.port())
                                : std::nullopt;
        if (!client.address().is_v4() || !destination.address().is_v4()) return std::nullopt;
        return programOf(false, client.address().to_v4().to_uint(), client.port(), destination.address().to_v4().to_uint(),
                         destination.port());
    }

    void lineCannotCarryIpv6(const PoolLine& line) {
        if (ipv6Refused) return;
        ipv6Refused = true;
        log.write("line " + line.address() + " cannot carry IPv6: routed programs' IPv6 is refused until the lines change");
        if (s.ipv6Refused) s.ipv6Refused(true);
    }

    awaitable<void> tcpFlow6(std::shared_ptr<tcp::socket> client, std::shared_ptr<Held> held) {
        asio::error_code ec;
        const auto original = client->local_endpoint(ec);
        const auto peer = client->remote_endpoint(ec);
        if (ec || !original.address().is_v6() || original.address().is_loopback()) co_return;
        const Ipv6Bytes ca = peer.address().to_v6().to_bytes(), da = original.address().to_v6().to_bytes();
        const std::uint16_t cp = peer.port(), dp = original.port();
        const auto program = !s.programOf6 ? std::nullopt : co_await offThread([this, ca, cp, da, dp] {
            return s.programOf6(true, ca, cp, da, dp);
        });
        auto [upstream, line] = co_await lineForFlow(program);
        if (!upstream) {
            log.write("no line could carry a TCP flow to [" + original.address().to_string() + "]:" +
                      std::to_string(original.port()));
            co_return;
        }
        const auto reply =
            co_await askWith(*upstream, socks5::request6(socks5::kConnect, toSocks6(original.address().to_v6(), original.port())));
        if (!reply || reply->code != 0) {
            if (reply && (reply->code == socks5::kAddressTypeNotSupported || reply->code == socks5::kNetworkUnreachable))
                lineCannotCarryIpv6(line);
            // The program sees the refusal: a reset, as a refused connection.
            client->set_option(asio::socket_base::linger(true, 0), ec);
            co_return;
        }
        ++tcpFlows;
        Flow::start(client, upstream, std::move(held));
    }

    // ---- Name lookups of routed programs ----
    // The table redirects every lookup of a routed program (TCP or UDP to port 53, whatever
    // the address) to these plain listeners; the relay asks its own resolver through a line.
    tcp::acceptor lookupAcceptor{io};
    udp::socket lookupListener{io};
    tcp::acceptor lookupAcceptor6{io};  // the same on ::1
    udp::socket lookupListener6{io};
    LookupIds lookupIds;
    std::atomic<std::uint64_t> lookupAssociations{0};

    // The one UDP association every lookup shares.
    struct LookupLine {
        explicit LookupLine(asio::io_context& io) : socket(io) {}
        std::shared_ptr<tcp::socket> control;
        udp::socket socket;
        std::string line;
        bool ready = false;
        bool closed = false;
        Clock::time_point lastActive = Clock::now();
        Clock::time_point lineChecked = Clock::now();
        std::deque<std::vector<std::uint8_t>> pending;  // SOCKS5 datagrams held while it is made
    };
    std::shared_ptr<LookupLine> lookupLine;

    void closeLookupLine(const std::shared_ptr<LookupLine>& self) {
        if (self->closed) return;
        self->closed = true;
        asio::error_code ec;
        if (self->control) self->control->close(ec);
        self->socket.close(ec);
        if (lookupLine == self) lookupLine.reset();
    }

    socks5::Endpoint resolver() const { return {s.resolverAddress, s.resolverPort}; }

    bool stillInPool(LookupLine& line) {
        line.lineChecked = Clock::now();
        const auto lines = pool.lines();
        return std::any_of(lines.begin(), lines.end(), [&](const PoolLine& l) { return l.address() == line.line; });
    }

    static LookupAsker askerOf(const udp::endpoint& e) {
        LookupAsker asker;
        asker.port = e.port();
        asker.ipv6 = e.address().is_v6();
        if (asker.ipv6) {
            asker.address = e.address().to_v6().to_bytes();
        } else {
            const auto v4 = e.address().to_v4().to_bytes();
            std::copy(v4.begin(), v4.end(), asker.address.begin());
        }
        return asker;
    }

    static udp::endpoint endpointOf(const LookupAsker& asker) {
        if (asker.ipv6) return udp::endpoint(asio::ip::address_v6(asker.address), asker.port);
        return udp::endpoint(asio::ip::address_v4({asker.address[0], asker.address[1], asker.address[2], asker.address[3]}),
                             asker.port);
    }

    void onLookup(const udp::endpoint& asker, std::uint8_t* data, std::size_t size) {
        if (size < kLookupHeader) return;
        const auto id = lookupIds.take(askerOf(asker), lookupId(data), Clock::now());
        if (!id) return;  // too many unanswered: the asker tries again
        setLookupId(data, *id);
        auto line = lookupLine;
        // A line that went down or was taken back (looked at once a second) takes its association with it.
        if (line && line->ready && (pool.isDown(line->line) || (Clock::now() - line->lineChecked > std::chrono::seconds(1) &&
                                                                 !stillInPool(*line)))) {
            closeLookupLine(line);
            line.reset();
        }
        if (!line) {
            line = lookupLine = std::make_shared<LookupLine>(io);
            asio::co_spawn(io, setUpLookupLine(line), asio::detached);
        }
        line->lastActive = Clock::now();
        auto packet = socks5::udpDatagram(resolver(), data, size);
        if (!line->ready) {
            if (line->pending.size() < kMaxPending) line->pending.push_back(std::move(packet));
            return;
        }
        asio::error_code ec;
        line->socket.send(asio::buffer(packet), 0, ec);
    }

    awaitable<void> lookupUdpLoop(udp::socket& listener) {
        std::vector<std::uint8_t> buffer(kMaxDatagram);
        for (;;) {
            udp::endpoint asker;
            asio::error_code ec;
            const std::size_t n = co_await listener.async_receive_from(asio::buffer(buffer), asker, withError(ec));
            if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
            if (!ec) onLookup(asker, buffer.data(), n);
        }
    }

    awaitable<void> setUpLookupLine(std::shared_ptr<LookupLine> self) {
        auto [control, line] = co_await lineForFlow(std::nullopt, Traffic::Udp);
        if (!control || self->closed) {
            if (!control) log.write("no line could carry name lookups");
            closeLookupLine(self);
            co_return;
        }
        self->control = control;
        self->line = line.address();
        const auto reply = co_await ask(*control, socks5::kUdpAssociate, socks5::Endpoint{});
        if (!reply || reply->code != 0 || !reply->boundIsIpv4 || self->closed) {
            log.write("line " + line.address() + " refused a UDP association for name lookups");
            closeLookupLine(self);
            co_return;
        }
        auto relayAddress = asio::ip::address_v4(reply->bound.address);
        if (relayAddress.is_unspecified()) relayAddress = lineEndpoint(line)->address().to_v4();
        asio::error_code ec = co_await upstreamUdp(self->socket);
        if (!ec) self->socket.connect(udp::endpoint(relayAddress, reply->bound.port), ec);
        if (ec) {
            closeLookupLine(self);
            co_return;
        }
        ++lookupAssociations;
        self->ready = true;
        for (const auto& packet : self->pending) self->socket.send(asio::buffer(packet), 0, ec);
        self->pending.clear();
        asio::co_spawn(io, lookupAnswers(self), asio::detached);
        asio::co_spawn(io, watchLookupLine(self), asio::detached);
    }

    // Answers from the resolver go back to their askers from the listener, so the kernel
    // gives them the address the program asked.
    awaitable<void> lookupAnswers(std::shared_ptr<LookupLine> self) {
        std::vector<std::uint8_t> buffer(kMaxDatagram);
        asio::error_code ec;
        while (!self->closed) {
            const std::size_t n = co_await self->socket.async_receive(asio::buffer(buffer), withError(ec));
            if (ec) {
                if (ec == asio::error::operation_aborted || self->closed) co_return;
                continue;
            }
            const auto packet = socks5::parseUdpDatagram(buffer.data(), n);
            if (!packet || !(packet->source == resolver()) || n - packet->payloadOffset < kLookupHeader) continue;
            std::uint8_t* message = buffer.data() + packet->payloadOffset;
            const auto asker = lookupIds.answer(lookupId(message), Clock::now());
            if (!asker) continue;
            self->lastActive = Clock::now();
            setLookupId(message, asker->second);
            (asker->first.ipv6 ? lookupListener6 : lookupListener)
                .send_to(asio::buffer(message, n - packet->payloadOffset), endpointOf(asker->first), 0, ec);
        }
    }

    // Until its control connection ends, or a minute without lookups.
    awaitable<void> watchLookupLine(std::shared_ptr<LookupLine> self) {
        asio::co_spawn(io, [this, self]() -> awaitable<void> {
            std::array<std::uint8_t, 64> sink{};
            asio::error_code ec;
            while (!self->closed && !ec) co_await self->control->async_read_some(asio::buffer(sink), withError(ec));
            closeLookupLine(self);
        }, asio::detached);
        asio::steady_timer timer(io);
        while (!self->closed) {
            timer.expires_after(std::chrono::seconds(1));
            asio::error_code ec;
            co_await timer.async_wait(withError(ec));
            if (Clock::now() - self->lastActive > s.udpIdle) closeLookupLine(self);
        }
    }

    // A TCP lookup: a CONNECT to the resolver through the line of the program that asked.
    awaitable<void> lookupTcpFlow(std::shared_ptr<tcp::socket> client, std::shared_ptr<Held> held) {
        asio::error_code ec;
        const auto peer = client->remote_endpoint(ec);
        if (ec) co_return;
        // Which program asks (a round trip to the privileged process, off the relay's thread).
        const int fd = client->native_handle();
        const auto program = co_await offThread([this, fd, peer]() -> std::optional<ProcessKey> {
            if (peer.address().is_v4()) {
                sockaddr_in original{};
                socklen_t length = sizeof original;
                if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &original, &length) != 0) return std::nullopt;
                return programOf(true, peer.address().to_v4().to_uint(), peer.port(), ntohl(original.sin_addr.s_addr),
                                 ntohs(original.sin_port));
            }
            if (!s.programOf6) return std::nullopt;
            sockaddr_in6 original{};
            socklen_t length = sizeof original;
            if (getsockopt(fd, SOL_IPV6, SO_ORIGINAL_DST, &original, &length) != 0) return std::nullopt;
            Ipv6Bytes destination;
            std::memcpy(destination.data(), &original.sin6_addr, 16);
            return s.programOf6(true, peer.address().to_v6().to_bytes(), peer.port(), destination, ntohs(original.sin6_port));
        });
        const auto carried = co_await throughLines(program, Traffic::Tcp, socks5::kConnect, resolver());
        if (!carried || carried->reply.code != 0) co_return;
        Flow::start(client, carried->socket, std::move(held));
    }

    // A handshake's outcome sets the line's next probe; the loop looks again only when that
    // comes before its present wait.
    void probed(const std::string& address, bool up) {
        const auto due = probes.result(address, up, Clock::now());
        if (due && *due < probeTimer.expiry()) probeTimer.cancel();
    }

    // Handshakes with the lines when the schedule says, so new programs get the fastest
    // healthy one and a down line is seen coming back; sleeps until the next one is due.
    awaitable<void> probeLoop() {
        for (;;) {
            const auto lines = pool.lines();
            std::vector<std::string> addresses;
            addresses.reserve(lines.size());
            for (const auto& line : lines) addresses.push_back(line.address());
            const auto now = Clock::now();
            probes.setLines(addresses, now);
            // Lines due within a second go together: one wake-up instead of one per line.
            const auto due = probes.takeDue(now, std::chrono::seconds(1));
            for (const auto& address : due) {
                const auto line = std::find_if(lines.begin(), lines.end(), [&](const PoolLine& l) { return l.address() == address; });
                if (line != lines.end()) asio::co_spawn(io, probe(*line), asio::detached);
            }
            const auto next = probes.next();
            probeTimer.expires_at(next ? *next : Clock::time_point::max());
            asio::error_code ec;
            co_await probeTimer.async_wait(withError(ec));
            // A cancelled wait means the lines or a due time changed: look again.
        }
    }

    awaitable<void> probe(PoolLine line) {
        if (auto socket = co_await openLine(line)) {
            asio::error_code ec;
            socket->close(ec);
        }
    }
};

Relay::Relay(RelaySettings settings, LinePool& pool, ProgramOfFlow programOf, EngineLog& log)
    : m_impl(std::make_unique<Impl>(std::move(settings), pool, std::move(programOf), log)) {}

Relay::~Relay() { stop(); }

std::string Relay::open() {
    Impl& r = *m_impl;
    r.sizeBudget();
    asio::error_code ec;
    if (r.s.sockets.listeners) {
        const auto [tcpFd, udpFd] = r.s.sockets.listeners();
        if (tcpFd < 0 || udpFd < 0) {
            if (tcpFd >= 0) close(tcpFd);
            if (udpFd >= 0) close(udpFd);
            return "the relay may not take diverted connections (no CAP_NET_ADMIN)";
        }
        r.acceptor.assign(tcp::v4(), tcpFd, ec);
        if (ec) {
            close(tcpFd);
            close(udpFd);
            return "TCP listener: " + ec.message();
        }
        r.udpListener.assign(udp::v4(), udpFd, ec);
        if (ec) {
            close(udpFd);
            return "UDP listener: " + ec.message();
        }
        setInt(r.udpListener.native_handle(), SOL_IP, IP_RECVORIGDSTADDR, 1);
        r.udpListener.non_blocking(true, ec);
        openIpv6();
        return openLookups();
    }
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    r.acceptor.open(tcp::v4(), ec);
    if (ec) return "TCP listener: " + ec.message();
    setInt(r.acceptor.native_handle(), SOL_IP, IP_TRANSPARENT, 1);
    int on = 0;
    socklen_t len = sizeof on;
    if (getsockopt(r.acceptor.native_handle(), SOL_IP, IP_TRANSPARENT, &on, &len) != 0 || !on)
        return "the relay may not take diverted connections (no CAP_NET_ADMIN)";
    r.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    r.acceptor.bind(tcp::endpoint(loopback, 0), ec);
    if (!ec) r.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "TCP listener: " + ec.message();

    r.udpListener.open(udp::v4(), ec);
    if (ec) return "UDP listener: " + ec.message();
    setInt(r.udpListener.native_handle(), SOL_IP, IP_TRANSPARENT, 1);
    setInt(r.udpListener.native_handle(), SOL_IP, IP_RECVORIGDSTADDR, 1);
    r.udpListener.bind(udp::endpoint(loopback, 0), ec);
    if (ec) return "UDP listener: " + ec.message();
    r.udpListener.non_blocking(true, ec);
    return {};
}

void Relay::openIpv6() {
    Impl& r = *m_impl;
    if (!r.s.sockets.listeners6) return;
    const auto [tcpFd, udpFd] = r.s.sockets.listeners6();
    asio::error_code ec;
    if (tcpFd >= 0 && udpFd >= 0) {
        r.acceptor6.assign(tcp::v6(), tcpFd, ec);
        if (!ec) r.udpListener6.assign(udp::v6(), udpFd, ec);
        if (!ec) setInt(r.udpListener6.native_handle(), SOL_IPV6, IPV6_RECVORIGDSTADDR, 1);
        if (!ec) r.udpListener6.non_blocking(true, ec);
        if (!ec) return;
    }
    // No IPv6 here: the plumbing keeps refusing it.
    if (!r.acceptor6.is_open() && tcpFd >= 0) close(tcpFd);
    if (!r.udpListener6.is_open() && udpFd >= 0) close(udpFd);
    r.acceptor6.close(ec);
    r.udpListener6.close(ec);
    r.lookupAcceptor6.close(ec);
    r.lookupListener6.close(ec);
}

std::uint16_t Relay::tcp6Port() const {
    asio::error_code ec;
    return m_impl->acceptor6.is_open() ? m_impl->acceptor6.local_endpoint(ec).port() : 0;
}

std::string Relay::openLookups() {
    Impl& r = *m_impl;
    if (!r.s.sockets.lookups) return {};
    const auto [tcpFd, udpFd] = r.s.sockets.lookups();
    asio::error_code ec;
    if (tcpFd >= 0) r.lookupAcceptor.assign(tcp::v4(), tcpFd, ec);
    if (ec && tcpFd >= 0) close(tcpFd);
    asio::error_code udpEc;
    if (udpFd >= 0) r.lookupListener.assign(udp::v4(), udpFd, udpEc);
    if (udpEc && udpFd >= 0) close(udpFd);
    if (tcpFd < 0 || udpFd < 0 || ec || udpEc) return "the name-lookup listeners could not be made";
    // On ::1 too where the machine has IPv6 (else the table refuses lookups over IPv6).
    if (r.s.sockets.lookups6) {
        const auto [tcp6, udp6] = r.s.sockets.lookups6();
        if (tcp6 >= 0) r.lookupAcceptor6.assign(tcp::v6(), tcp6, ec);
        if (ec && tcp6 >= 0) close(tcp6);
        if (udp6 >= 0) r.lookupListener6.assign(udp::v6(), udp6, udpEc);
        if (udpEc && udp6 >= 0) close(udp6);
    }
    return {};
}

std::uint16_t Relay::lookupTcpPort() const {
    asio::error_code ec;
    return m_impl->lookupAcceptor.is_open() ? m_impl->lookupAcceptor.local_endpoint(ec).port() : 0;
}

std::uint16_t Relay::lookupUdpPort() const {
    asio::error_code ec;
    return m_impl->lookupListener.is_open() ? m_impl->lookupListener.local_endpoint(ec).port() : 0;
}

std::uint16_t Relay::tcpPort() const {
    asio::error_code ec;
    return m_impl->acceptor.local_endpoint(ec).port();
}

std::uint16_t Relay::udpPort() const {
    asio::error_code ec;
    return m_impl->udpListener.local_endpoint(ec).port();
}

void Relay::start() {
    Impl& r = *m_impl;
    if (r.thread.joinable()) return;
    asio::co_spawn(r.io, r.acceptLoop(r.acceptor, Impl::Accepted::Flow), asio::detached);
    asio::co_spawn(r.io, r.udpLoop(r.udpListener), asio::detached);
    asio::co_spawn(r.io, r.probeLoop(), asio::detached);
    if (r.acceptor6.is_open()) asio::co_spawn(r.io, r.acceptLoop(r.acceptor6, Impl::Accepted::Flow6), asio::detached);
    if (r.udpListener6.is_open()) asio::co_spawn(r.io, r.udpLoop(r.udpListener6), asio::detached);
    if (r.lookupAcceptor.is_open()) asio::co_spawn(r.io, r.acceptLoop(r.lookupAcceptor, Impl::Accepted::Lookup), asio::detached);
    if (r.lookupListener.is_open()) asio::co_spawn(r.io, r.lookupUdpLoop(r.lookupListener), asio::detached);
    if (r.lookupAcceptor6.is_open()) asio::co_spawn(r.io, r.acceptLoop(r.lookupAcceptor6, Impl::Accepted::Lookup), asio::detached);
    if (r.lookupListener6.is_open()) asio::co_spawn(r.io, r.lookupUdpLoop(r.lookupListener6), asio::detached);
    r.thread = std::thread([&r] {
        for (;;) {
            try {
                r.io.run();
                return;
            } catch (const std::exception& e) {
                // One flow's surprise must not end the relay for every other flow.
                r.log.write(std::string("relay: ") + e.what());
            }
        }
    });
}

void Relay::linesChanged() {
    Impl& r = *m_impl;
    asio::post(r.io, [&r] {
        r.probeTimer.cancel();
        // New lines may carry IPv6: it is tried again.
        if (r.ipv6Refused) {
            r.ipv6Refused = false;
            if (r.s.ipv6Refused) r.s.ipv6Refused(false);
        }
    });
}

void Relay::stop() {
    Impl& r = *m_impl;
    r.io.stop();
    if (r.thread.joinable()) r.thread.join();
    r.helpers.stop();
    r.helpers.join();
    asio::error_code ec;
    r.acceptor.close(ec);
    r.udpListener.close(ec);
    r.lookupAcceptor.close(ec);
    r.lookupListener.close(ec);
    r.acceptor6.close(ec);
    r.udpListener6.close(ec);
    r.lookupAcceptor6.close(ec);
    r.lookupListener6.close(ec);
}

std::uint64_t Relay::tcpFlows() const { return m_impl->tcpFlows.load(); }
std::uint64_t Relay::udpAssociations() const { return m_impl->udpAssociations.load(); }
std::size_t Relay::descriptorsInUse() const { return m_impl->inUse.load(); }
std::size_t Relay::descriptorBudget() const { return m_impl->budget; }
std::uint64_t Relay::lookupAssociations() const { return m_impl->lookupAssociations.load(); }

}  // namespace norvela::proxyengine::relay
