// The NAT type a program meets behind a path, found with the mapping and filtering tests
// of RFC 5780 (Binding requests with CHANGE-REQUEST against a server that has two
// addresses and two ports), reduced to the four words players know.
#pragma once

#include "nattype/stun_message.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace norvela::nattype {

enum class NatType {
    Unknown,   // "—": not measured, no server, or the server gave no usable answer
    Open,      // endpoint-independent mapping and filtering
    Moderate,  // endpoint-independent mapping, address- or port-dependent filtering
    Strict,    // address- or port-dependent mapping
    NoUdp,     // the line refuses or drops UDP
};

enum class Behaviour { Unknown, EndpointIndependent, AddressDependent, AddressPortDependent };

// The cell's text (UTF-8): "开放", "中等", "严格", "不支持UDP", "—".
const char* natTypeText(NatType type);
// What the type means for hosting a game and for voice (UTF-8, one or two sentences).
const char* natTypeHint(NatType type);
const char* behaviourName(Behaviour b);

struct Datagram {
    StunAddress source;  // the sender as the path tells it (a line names it in its UDP header)
    Bytes payload;
};

// Where the tests' datagrams go: a line's UDP association, or a plain socket.
class DatagramPath {
public:
    virtual ~DatagramPath() = default;
    virtual bool send(StunAddress to, const Bytes& payload) = 0;
    // The next datagram within timeoutMs; nullopt on the time-out.
    virtual std::optional<Datagram> receive(int timeoutMs) = 0;
};

// Each request is sent again after firstRetransmitMs, then at doubling intervals, until
// transactionMs have passed without its answer (a test that expects silence waits that
// long); the whole classification gives up at totalMs.
struct StunTiming {
    int firstRetransmitMs = 250;
    int transactionMs = 1500;
    int totalMs = 8000;
    // When set and true, the tests end within about 100 ms (an owner that is going away).
    const std::atomic<bool>* cancel = nullptr;
};

struct NatReport {
    NatType type = NatType::Unknown;
    Behaviour mapping = Behaviour::Unknown;
    Behaviour filtering = Behaviour::Unknown;
    std::optional<StunAddress> mapped;  // the reflexive address of the first test
    bool serverAnswered = false;        // the first test had an answer
    int requests = 0;                   // datagrams sent, retransmissions included
    int answers = 0;                    // answers taken
    std::uint64_t bytesSent = 0;        // on the path: STUN payloads (and a line's own bytes, see measureLine)
    std::uint64_t bytesReceived = 0;
    int elapsedMs = 0;
    std::string why;                    // for the log: what decided the type
};

NatReport classify(DatagramPath& path, StunAddress server, const StunTiming& timing = {});

// Whether the server answers one plain Binding request (one transaction); counts go to
// report's requests, answers and bytes.
bool serverAnswers(DatagramPath& path, StunAddress server, const StunTiming& timing, NatReport& report);

}  // namespace norvela::nattype
