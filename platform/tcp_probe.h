// How fast a line answers: the time a TCP connect to an address takes.
#pragma once

#include <optional>
#include <string>

namespace norvela::platform {

// Milliseconds until a TCP connection to ip:port (IPv4 text) is established, or nothing
// when it is refused, the text is not an address, or it does not answer within timeoutMs.
// The connection is closed at once; nothing is sent.
std::optional<int> tcpConnectTime(const std::string& ip, int port, int timeoutMs);

}  // namespace norvela::platform
