// RFC 5780's mapping and filtering tests over any datagram path.
#include "nattype/nat_classifier.h"

#include <algorithm>
#include <chrono>

namespace norvela::nattype {

namespace {

using Clock = std::chrono::steady_clock;

// Cuts to whole milliseconds and never goes below 0, so with 0.9 ms left the time already counts
// as up.
int msUntil(Clock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The message and source are filled in for Answered and Refused; for Silent they stay default.
struct Outcome {
    enum Kind { Answered, Refused, Silent } kind = Silent;
    StunMessage message;
    StunAddress source;
};

// Runs transactions against one deadline, set at construction, so a series of tests shares
// totalMs. The path, timing and report are held by reference and must outlive it.
class Tester {
public:
    Tester(DatagramPath& path, const StunTiming& timing, NatReport& report)
        : m_path(path), m_timing(timing), m_report(report),
          m_deadline(Clock::now() + std::chrono::milliseconds(timing.totalMs)) {}

    bool cancelled() const { return m_timing.cancel && m_timing.cancel->load(); }
    // A cancel counts as time up, so run() does not take the silence it causes for a filter.
    bool outOfTime() const { return msUntil(m_deadline) == 0 || cancelled(); }

    // One Binding transaction: sends, retransmits, and takes the first answer with its id.
    Outcome transact(StunAddress to, bool changeIp, bool changePort) {
        // All retransmits carry the same id, so an answer to any of them counts, while late
        // answers to earlier transactions do not match.
        const TransactionId id = newTransactionId();
        const Bytes request = bindingRequest(id, changeIp, changePort);
        const auto end = std::min(m_deadline, Clock::now() + std::chrono::milliseconds(m_timing.transactionMs));
        // At least 1, because doubling 0 stays 0 and the loop would resend without a pause. With a
        // first interval of 500 and a transaction limit of 3000, it sends at 0, 500 and 1500 ms,
        // and the last wait is cut off at 3000.
        int interval = std::max(m_timing.firstRetransmitMs, 1);
        while (msUntil(end) > 0 && !cancelled()) {
            // A failed send is not counted, but the wait still follows, so the next try comes at
            // the normal pace.
            if (m_path.send(to, request)) {
                ++m_report.requests;
                m_report.bytesSent += request.size();
            }
            const auto resend = std::min(end, Clock::now() + std::chrono::milliseconds(interval));
            interval *= 2;
            while (const int left = msUntil(resend)) {
                if (cancelled()) return {};
                // With a cancel flag the wait is cut into slices of at most 100 ms, so a cancel is
                // noticed soon.
                auto datagram = m_path.receive(m_timing.cancel ? std::min(left, 100) : left);
                if (!datagram) {
                    if (m_timing.cancel && msUntil(resend) > 0) continue;  // a slice, not the wait
                    break;
                }
                // Counted before the checks, so strays are part of the received bytes too.
                m_report.bytesReceived += datagram->payload.size();
                auto message = parseStun(datagram->payload.data(), datagram->payload.size());
                if (!message || message->id != id) continue;  // a stray, or a late answer to an earlier test
                if (message->type == kBindingSuccess) {
                    ++m_report.answers;
                    return {Outcome::Answered, std::move(*message), datagram->source};
                }
                if (message->type == kBindingError) {
                    ++m_report.answers;
                    return {Outcome::Refused, std::move(*message), datagram->source};
                }
            }
        }
        // No matching answer in time, or a cancel: the default outcome is Silent.
        return {};
    }

private:
    DatagramPath& m_path;
    const StunTiming& m_timing;
    NatReport& m_report;
    Clock::time_point m_deadline;
};

NatReport run(DatagramPath& path, StunAddress server, const StunTiming& timing) {
    NatReport r;
    Tester t(path, timing, r);

    // Mapping test I: the reflexive address and the server's other address.
    const Outcome first = t.transact(server, false, false);
    if (first.kind != Outcome::Answered) {
        r.why = first.kind == Outcome::Refused ? "the server refused a plain Binding request" : "no answer to test I";
        return r;
    }
    r.serverAnswered = true;
    r.mapped = first.message.reflexive();
    const auto other = first.message.otherAddress;
    if (!r.mapped) {
        r.why = "test I answer names no mapped address";
        return r;
    }
    // Both address and port must differ from the primary: filtering test III needs another port,
    // and mapping test II another address.
    if (!other || other->address == server.address || other->port == server.port) {
        r.why = "the server names no second address and port (OTHER-ADDRESS)";
        return r;
    }

    // The filtering tests come before anything is sent to the other address: a filter that
    // lets in what comes from addresses already contacted would otherwise pass them.
    // Filtering test II: answered from the other address and port.
    const Outcome open = t.transact(server, true, true);
    if (open.kind == Outcome::Answered) {
        // A server that ignores the change request would answer from its primary address, which
        // passes most filters, and the line would wrongly look open.
        if (open.source != *other) {
            r.why = "the server answered a change request from " + describe(open.source) + ", not " + describe(*other);
            return r;
        }
        r.filtering = Behaviour::EndpointIndependent;
    } else if (open.kind == Outcome::Refused || t.outOfTime()) {
        r.why = open.kind == Outcome::Refused ? "the server refused a change request" : "out of time in filtering test II";
        return r;
    } else {
        // Filtering test III: answered from the primary address, the other port.
        const Outcome port = t.transact(server, false, true);
        if (port.kind == Outcome::Answered) {
            // With the server at A:3478 and its other address at B:3479, the answer must come from
            // A:3479.
            if (port.source != StunAddress{server.address, other->port}) {
                r.why = "the server answered a port change from " + describe(port.source);
                return r;
            }
            r.filtering = Behaviour::AddressDependent;
        } else if (port.kind == Outcome::Refused || t.outOfTime()) {
            r.why = port.kind == Outcome::Refused ? "the server refused a port change" : "out of time in filtering test III";
            return r;
        } else {
            // Both changed sources stayed silent with time left, so only the exact address and
            // port that was contacted gets through.
            r.filtering = Behaviour::AddressPortDependent;
        }
    }

    // Mapping test II: the other address, the primary port.
    const Outcome second = t.transact({other->address, server.port}, false, false);
    const auto x2 = second.kind == Outcome::Answered ? second.message.reflexive() : std::nullopt;
    if (!x2) {
        // Drops the filtering result already found, so an unfinished run does not report half a
        // verdict.
        r.filtering = Behaviour::Unknown;
        r.why = t.outOfTime() ? "out of time in mapping test II" : "no usable answer to mapping test II";
        return r;
    }
    if (*x2 != *r.mapped) {
        // The mapping depends on the destination: strict, whatever the filtering.
        r.type = NatType::Strict;
        // Goes to the same address as test II, but to the other port. Mapped ports 40000, 40001,
        // 40001 mean that only the address matters; 40000, 40001, 40002 mean that the port does
        // too. Without an answer the mapping stays unset, but Strict holds.
        const Outcome third = t.transact(*other, false, false);
        const auto x3 = third.kind == Outcome::Answered ? third.message.reflexive() : std::nullopt;
        if (x3) r.mapping = *x3 == *x2 ? Behaviour::AddressDependent : Behaviour::AddressPortDependent;
        r.why = "mapped " + describe(*r.mapped) + " then " + describe(*x2) + " for another address";
        return r;
    }
    r.mapping = Behaviour::EndpointIndependent;
    // With a stable mapping the filtering decides: Open when anyone may answer, otherwise
    // Moderate. Unknown cannot get here, since each earlier path without a filtering result has
    // returned.
    if (r.filtering == Behaviour::EndpointIndependent) {
        r.type = NatType::Open;
        r.why = "mapped " + describe(*r.mapped) + " for every destination; answers from anywhere arrive";
    } else {
        r.type = NatType::Moderate;
        r.why = "mapped " + describe(*r.mapped) + " for every destination; answers only from " +
                (r.filtering == Behaviour::AddressDependent ? "addresses" : "addresses and ports") + " sent to";
    }
    return r;
}

}  // namespace

const char* natTypeText(NatType type) {
    // There is no default case, so compilers can warn when a new type is left out; Unknown falls
    // through to the dash.
    switch (type) {
    case NatType::Open: return "开放";
    case NatType::Moderate: return "中等";
    case NatType::Strict: return "严格";
    case NatType::NoUdp: return "不支持UDP";
    case NatType::Unknown: break;
    }
    return "—";
}

const char* natTypeHint(NatType type) {
    switch (type) {
    case NatType::Open:
        return "开放：可以建房或做主机，其他玩家都能直接连进来；语音和联机最顺畅。";
    case NatType::Moderate:
        return "中等：可以和大多数玩家联机、语音正常；做主机时部分玩家（严格类型）可能连不进来。";
    case NatType::Strict:
        return "严格：很难建房或做主机，只能连到开放类型的玩家；语音可能要经服务器中转，延迟更高。";
    case NatType::NoUdp:
        return "不支持UDP：这条线路不转发UDP，需要UDP的联机和语音无法使用，请换一条线路。";
    case NatType::Unknown:
        break;
    }
    return "—：尚未测出这条线路的NAT类型。";
}

const char* behaviourName(Behaviour b) {
    switch (b) {
    case Behaviour::EndpointIndependent: return "endpoint-independent";
    case Behaviour::AddressDependent: return "address-dependent";
    case Behaviour::AddressPortDependent: return "address-and-port-dependent";
    case Behaviour::Unknown: break;
    }
    return "unknown";
}

NatReport classify(DatagramPath& path, StunAddress server, const StunTiming& timing) {
    const auto start = Clock::now();
    NatReport r = run(path, server, timing);
    // Timed around run(), so each of its early returns gets an elapsed time as well.
    r.elapsedMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return r;
}

bool serverAnswers(DatagramPath& path, StunAddress server, const StunTiming& timing, NatReport& report) {
    // A new Tester starts a new deadline, so this check has its own time even when an earlier
    // classify() used all of its own. Counts are added to the caller's report, and a refusal gives
    // false.
    Tester t(path, timing, report);
    return t.transact(server, false, false).kind == Outcome::Answered;
}

}  // namespace norvela::nattype
