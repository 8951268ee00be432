// What the engine channel hands to the main window: message 2067 with a heap payload
// (wParam) and an event kind (lParam). The payload is posted as the bus's typed payload;
// the window's handler takes it back with takeEngineEvent, which then owns it.
#pragma once

#include "engine/process_entry.h"

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace norvela {

inline constexpr unsigned kEngineEventMessage = 2067;

enum class EngineEventKind : int {
    StateMessage = 0,       // payload EngineMessage
    ProcessAdded = 1,       // payload ProcessEntry
    ProcessGone = 2,        // payload ProcessEntry
    UsageCount = 3,         // payload UsageCounts
    ProcessChanged = 4,     // payload ProcessEntry (pid, ip, city, carrier are the news)
    ChildProcessAdded = 5,  // payload ProcessEntry
    CountText = 8,          // payload std::string
};

// One datagram the engine sent on its own: the text (ANSI code page) and its JSON value.
struct EngineMessage {
    std::string text;
    Json::Value value;
};

struct UsageCounts {
    int used = 0;   // processes in use on the account, as the service last said
    int local = 0;  // processes counted here
};

// One event with its owned payload; exactly the member that matches kind is set.
struct EngineEvent {
    EngineEventKind kind = EngineEventKind::StateMessage;
    std::unique_ptr<EngineMessage> message;
    std::unique_ptr<ProcessEntry> process;
    std::unique_ptr<UsageCounts> counts;
    std::unique_ptr<std::string> text;

    static EngineEvent state(EngineMessage m);
    static EngineEvent processEvent(EngineEventKind kind, const ProcessEntry& entry);
    static EngineEvent usage(int used, int local);
    static EngineEvent countText(std::string text);
};

// Posts the event to the main window as message 2067. The window's handler owns the
// payload once delivered; when no window takes it, the bus frees it.
bool postEngineEvent(EngineEvent event);
// The window's side of message 2067: takes ownership of the payload back. An unknown kind
// gives an event without payload (the pointer is not touched: it cannot be typed).
EngineEvent takeEngineEvent(std::uintptr_t wParam, std::intptr_t lParam);

}  // namespace norvela
