// A STUN server of the project's own for demos and tests: Binding requests answered on two
// addresses and two ports (four sockets), with OTHER-ADDRESS, RESPONSE-ORIGIN and
// CHANGE-REQUEST honoured from the other address and/or port (RFC 5780), so a client can
// run the NAT tests against it. Anything that is not a well-formed Binding request is
// dropped; a request with an unknown comprehension-required attribute gets 420.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace norvela::platform {
class UdpSocket;
}

namespace norvela::nattype {

class StunResponder {
public:
    StunResponder();
    ~StunResponder();  // closes the sockets and ends the threads
    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;

    // Binds address1 and address2 (host order) each on port1 and port2; false (and nothing
    // left open) when any of the four cannot be bound; `error` says which.
    bool start(std::uint32_t address1, std::uint32_t address2, std::uint16_t port1, std::uint16_t port2,
               std::string* error = nullptr);
    void stop();
    // Requests answered so far.
    std::uint64_t answered() const { return m_answered; }

private:
    void serve(int index);

    struct Socket;
    std::vector<std::unique_ptr<Socket>> m_sockets;  // [address][port]: 0 = (1,1), 1 = (1,2), 2 = (2,1), 3 = (2,2)
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_answered{0};
};

}  // namespace norvela::nattype
