// The NAT type behind one SOCKS5 line: a UDP association with the account (RFC 1929), the
// RFC 5780 tests through it, and when the line passes nothing back, a direct look at the
// server to tell a line that drops UDP from a server that is gone.
#pragma once

#include "nattype/nat_classifier.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvela::nattype {

// "a.b.c.d:port"; nullopt for anything else (the setting is empty, or a name: the server
// must be an address, so no lookup runs in the background).
std::optional<StunAddress> parseServer(std::string_view text);

struct LineNatOptions {
    StunTiming timing;
    int handshakeMs = 2000;  // the SOCKS5 handshake, before the tests' own limit
    bool directControl = true;  // when the line stays silent, ask the server directly once
};

// Blocking; ends within about handshakeMs + timing.totalMs (+ one transaction for the
// direct control); a set timing.cancel ends the tests early (not the handshake). Unknown
// without a server.
NatReport measureLine(StunAddress line, std::string_view user, std::string_view password,
                      std::optional<StunAddress> server, const LineNatOptions& options = {});

}  // namespace norvela::nattype
