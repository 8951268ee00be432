// The project's STUN responder: one thread per socket, each answering through the socket
// the request's CHANGE-REQUEST picks.
#include "nattype/stun_responder.h"

#include "nattype/stun_message.h"
#include "platform/udp_socket.h"

#include <array>

namespace norvela::nattype {

// Runs a STUN server on four UDP sockets, one for each pairing of two addresses and two ports,
// with a thread looping on each. start() binds all four before launching a thread, and stop()
// joins the threads before clearing the sockets, so serve() can index m_sockets without a lock.
// Any thread may send through another's socket, which is why none is destroyed while a thread
// still runs.
struct StunResponder::Socket {
    platform::UdpSocket socket;
    StunAddress address;
};

StunResponder::StunResponder() = default;

StunResponder::~StunResponder() { stop(); }

bool StunResponder::start(std::uint32_t address1, std::uint32_t address2, std::uint16_t port1, std::uint16_t port2,
                          std::string* error) {
    stop();
    // Reset after stop(), which leaves the flag set; otherwise the new threads would exit at once.
    m_stop = false;
    const StunAddress places[4] = {{address1, port1}, {address1, port2}, {address2, port1}, {address2, port2}};
    for (const auto& place : places) {
        auto s = std::make_unique<Socket>();
        s->address = place;
        if (!s->socket.valid() || !s->socket.bind({place.address, place.port})) {
            if (error) *error = "cannot bind " + describe(place);
            // No thread exists yet, so dropping the sockets already bound is enough to undo a
            // partial start.
            m_sockets.clear();
            return false;
        }
        m_sockets.push_back(std::move(s));
    }
    for (int i = 0; i < 4; ++i) m_threads.emplace_back([this, i] { serve(i); });
    return true;
}

void StunResponder::stop() {
    // Set before the shutdown, so a thread that comes back from receiveFrom sees it and leaves its
    // loop.
    m_stop = true;
    for (auto& s : m_sockets) s->socket.shutdown();
    for (auto& t : m_threads) t.join();
    m_threads.clear();
    m_sockets.clear();
}

void StunResponder::serve(int index) {
    Socket& in = *m_sockets[static_cast<std::size_t>(index)];
    std::array<std::uint8_t, 1500> buffer{};
    while (!m_stop) {
        platform::UdpAddress from;
        const int n = in.socket.receiveFrom(buffer.data(), buffer.size(), &from);
        if (m_stop) return;
        if (n < 0 || static_cast<std::size_t>(n) > buffer.size()) continue;
        const auto request = parseStun(buffer.data(), static_cast<std::size_t>(n));
        if (!request || request->type != kBindingRequest) continue;
        const StunAddress source{from.ipv4, from.port};
        if (source.port == 0) continue;
        // Index bits: 2 = second address, 1 = second port; a change flips the bit.
        const int out = index ^ (request->changeIp ? 2 : 0) ^ (request->changePort ? 1 : 0);
        Socket& reply = *m_sockets[static_cast<std::size_t>(out)];
        // index ^ 3 flips both bits, so OTHER-ADDRESS differs in address and port: socket 0 names
        // socket 3.
        const Bytes answer =
            !request->unknownRequired.empty()
                ? bindingError(request->id, 420, request->unknownRequired)
                : bindingSuccess(request->id, source, m_sockets[static_cast<std::size_t>(index ^ 3)]->address, reply.address);
        // Counted before sending, so a client that already holds its reply finds it included in
        // answered().
        ++m_answered;
        if (!request->unknownRequired.empty()) {
            in.socket.sendTo(answer.data(), answer.size(), from);  // an error comes from where it was asked
        } else {
            reply.socket.sendTo(answer.data(), answer.size(), from);
        }
    }
}

}  // namespace norvela::nattype
