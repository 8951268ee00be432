/*
 * Packs engine events for the message bus and unpacks them on arrival. A factory fills the payload
 * member, postEngineEvent moves that member into the bus, and takeEngineEvent rebuilds the event
 * from the two message values. Only the kind tells the receiver the payload's type, so both
 * switches must pair each kind with the same type.
 */
#include "engine/engine_events.h"

#include "app/message_bus.h"

namespace norvela {

EngineEvent EngineEvent::state(EngineMessage m) {
    EngineEvent e;
    e.kind = EngineEventKind::StateMessage;
    e.message = std::make_unique<EngineMessage>(std::move(m));
    return e;
}

// The kind is not checked here and must be one of the four process kinds; with UsageCount,
// postEngineEvent would post the empty counts member instead of this entry.
EngineEvent EngineEvent::processEvent(EngineEventKind kind, const ProcessEntry& entry) {
    EngineEvent e;
    e.kind = kind;
    e.process = std::make_unique<ProcessEntry>(entry);
    return e;
}

EngineEvent EngineEvent::usage(int used, int local) {
    EngineEvent e;
    e.kind = EngineEventKind::UsageCount;
    e.counts = std::make_unique<UsageCounts>(UsageCounts{used, local});
    return e;
}

EngineEvent EngineEvent::countText(std::string text) {
    EngineEvent e;
    e.kind = EngineEventKind::CountText;
    e.text = std::make_unique<std::string>(std::move(text));
    return e;
}

namespace {

// The handler owns the payload once delivered (takeEngineEvent); the bus frees one that
// is not.
template <typename T>
bool postOwned(std::unique_ptr<T>& payload, EngineEventKind kind) {
    // T follows from the member passed in, and the kind travels as its number, so
    // ChildProcessAdded arrives as lParam 5.
    return MessageBus::instance().post(kEngineEventMessage, std::move(payload), static_cast<std::intptr_t>(kind));
}

}  // namespace

bool postEngineEvent(EngineEvent event) {
    switch (event.kind) {
    case EngineEventKind::StateMessage: return postOwned(event.message, event.kind);
    case EngineEventKind::ProcessAdded:
    case EngineEventKind::ProcessGone:
    case EngineEventKind::ProcessChanged:
    case EngineEventKind::ChildProcessAdded: return postOwned(event.process, event.kind);
    case EngineEventKind::UsageCount: return postOwned(event.counts, event.kind);
    case EngineEventKind::CountText: return postOwned(event.text, event.kind);
    }
    // Reached only by a value outside the enumerators, such as 6; the payload is then freed with
    // event.
    return false;
}

EngineEvent takeEngineEvent(std::uintptr_t wParam, std::intptr_t lParam) {
    EngineEvent e;
    e.kind = static_cast<EngineEventKind>(lParam);
    // The kind survives without a payload, so callers must test the member before dereferencing
    // it.
    if (!wParam) return e;
    switch (e.kind) {
    case EngineEventKind::StateMessage: e.message = MessageBus::take<EngineMessage>(wParam); break;
    case EngineEventKind::ProcessAdded:
    case EngineEventKind::ProcessGone:
    case EngineEventKind::ProcessChanged:
    case EngineEventKind::ChildProcessAdded: e.process = MessageBus::take<ProcessEntry>(wParam); break;
    case EngineEventKind::UsageCount: e.counts = MessageBus::take<UsageCounts>(wParam); break;
    case EngineEventKind::CountText: e.text = MessageBus::take<std::string>(wParam); break;
    }
    return e;
}

}  // namespace norvela
