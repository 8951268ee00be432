// The texts of the loopback protocol with the proxy engine: every client-to-engine message
// and the checks on what the engine sends on its own.
#pragma once

#include "engine/engine_events.h"
#include "engine/line_catalogue.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvela {

inline constexpr int kCodeAddExeName = 2;
inline constexpr int kCodeRemoveExeName = 3;
inline constexpr int kCodeQueryProcesses = 5;
inline constexpr int kCodeAddLines = 6;
inline constexpr int kCodeRegisterName = 7;
inline constexpr int kCodeRemoveLine = 8;

// Longest datagram the engine may send on its own; longer ones are dropped.
inline constexpr std::size_t kMaxEngineDatagram = 1500;
// Longest process report the client reads.
inline constexpr std::size_t kMaxProcessReport = 20480;

// The process query: exactly {"code":5}.
std::string queryProcessesText();
// jsoncpp StyledWriter text of {"code": code, "codestr": codestr}; codestr is UTF-8.
std::string commandText(int code, std::string_view codestrUtf8);
// Code 6 with the styled array of {ip, port, city, isp} of up to 8 lines (ANSI texts).
std::string addLinesText(const std::vector<const LineInfo*>& batch);
// Code 8 for one line's address, cut after its last "}" (no trailing newline).
std::string removeLineText(std::string_view ip);

// Why a datagram from the engine was dropped.
enum class DatagramError { None, Empty, TooLong, NotJson, NotObject };

// Reads a datagram the engine sent on its own: UTF-8 bytes are turned into the ANSI code
// page and parsed. Nothing (with the reason) for an empty, oversized, unparsable or
// non-object datagram.
std::optional<EngineMessage> parseEngineDatagram(std::string_view bytes, DatagramError* error = nullptr);

// The leading decimal digits of a text as a number (0 when there are none; capped).
int leadingNumber(std::string_view text);

}  // namespace norvela
