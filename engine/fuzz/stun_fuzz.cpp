// Fuzzes what a line and a STUN server send back during a NAT measurement: the SOCKS5
// replies and UDP headers, and the STUN message inside.
#include "nattype/stun_message.h"
#include "proxyengine/relay/socks5.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvela;
    if (const auto m = nattype::parseStun(data, size)) {
        // What the classifier reads of an answer.
        (void)m->reflexive();
        if (m->otherAddress) (void)nattype::describe(*m->otherAddress);
    }
    if (const auto packet = proxyengine::socks5::parseUdpDatagram(data, size)) {
        (void)nattype::parseStun(data + packet->payloadOffset, size - packet->payloadOffset);
    }
    (void)proxyengine::socks5::parseMethodChoice(data, size);
    (void)proxyengine::socks5::parseUserPassReply(data, size);
    if (const auto length = proxyengine::socks5::replyLength(data, size)) {
        if (*length <= size) (void)proxyengine::socks5::parseReply(data, *length);
    }
    return 0;
}
