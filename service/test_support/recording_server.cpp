/*
 * Implements a loopback HTTP server that records requests, and a port that refuses connections.
 * The RecordingServer constructor binds, listens and starts one thread; run accepts a connection,
 * serve reads and parses one request, stores it and sends the reply. The test's thread reads
 * m_requests through requests and requestCount under m_lock, while the server thread appends to
 * it. The destructor sets m_stop and joins the thread before it closes the listening socket.
 */
#include "service/test_support/recording_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace norvela::testing {
namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts are needed since tolower is undefined for negative char values.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has hung up into an error return instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads more bytes into buf; false on end, error or a 5 s silence.
bool readMore(int fd, std::string& buf) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "Status";
    }
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
    // A header sent with an empty value also gives "", so hasHeader is the way to tell it from an
    // absent one.
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return v;
    return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
}

RecordingServer::RecordingServer(Responder responder) : m_responder(std::move(responder)) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listenFd < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below finds out which, so tests running
    // in parallel do not collide.
    addr.sin_port = 0;
    // The destructor does not run when a constructor throws, so the socket has to be closed here.
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listenFd, 64) != 0) {
        ::close(m_listenFd);
        throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, when the socket already listens and m_port is set. A client may connect before
    // the thread runs; the connection waits in the backlog.
    m_thread = std::thread([this] { run(); });
}

RecordingServer::~RecordingServer() {
    m_stop = true;
    // Joining first keeps the thread from using a closed descriptor. An idle thread notices m_stop
    // within about 50 ms; a request in progress is finished first.
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listenFd);
}

std::string RecordingServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::u16string RecordingServer::wideBaseUrl() const {
    const std::string narrow = baseUrl();
    // Widening character by character is enough because the URL is plain ASCII.
    return std::u16string(narrow.begin(), narrow.end());
}

std::vector<RecordedRequest> RecordingServer::requests() const {
    std::lock_guard guard(m_lock);
    return m_requests;
}

int RecordingServer::requestCount() const {
    std::lock_guard guard(m_lock);
    return static_cast<int>(m_requests.size());
}

void RecordingServer::run() {
    while (!m_stop) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

void RecordingServer::serve(int fd) {
    std::string buf;
    size_t headerEnd;
    // Searches the whole buffer after each read, so a blank line split between two reads is still
    // found.
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(fd, buf)) return;
    RecordedRequest req;
    const std::string head = buf.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    // The last space ends the target, so a target that itself contains spaces is recorded whole.
    const auto sp2 = requestLine.rfind(' ');
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(pos, end - pos);
        const auto colon = line.find(':');
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        // For a value made only of spaces the search gives npos, and the erase then empties it.
        value.erase(0, value.find_first_not_of(' '));
        req.headers.emplace_back(line.substr(0, colon), value);
        pos = end + 2;
    }
    const std::string lengthText = req.header("Content-Length");
    const size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
    // A client that sent Expect may hold its body back until this interim reply. headerEnd + 4 is
    // where the body starts, so nothing is sent if the full body has already arrived.
    if (sameName(req.header("Expect"), "100-continue") && buf.size() - headerEnd - 4 < length)
        sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    while (buf.size() - headerEnd - 4 < length)
        if (!readMore(fd, buf)) return;
    req.body = buf.substr(headerEnd + 4, length);
    req.raw = buf.substr(0, headerEnd + 4 + length);
    int index;
    {
        // The request is stored before the reply goes out, so a client that has its answer can
        // already find it in requests. The lock ends with this block, which lets the responder
        // call requests or requestCount without a deadlock.
        std::lock_guard guard(m_lock);
        index = static_cast<int>(m_requests.size());
        m_requests.push_back(req);
    }
    const CannedReply reply = m_responder ? m_responder(req, index) : CannedReply{};
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& h : reply.headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.body;
    sendAll(fd, out);
}

RefusingPort::RefusingPort() {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed sin_port again lets the system choose, and without a call to listen the
    // connection attempts are refused.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(m_fd);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(m_fd); }

std::string RefusingPort::baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }

}  // namespace norvela::testing
