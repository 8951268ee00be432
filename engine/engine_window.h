// What the engine channel needs from the main window. The window implements it and
// registers itself with EngineChannel::setWindow; every call comes on the window's thread
// (from EngineChannel::dispatch, the handler of message 2067). Texts are UTF-8.
#pragma once

#include "engine/process_entry.h"

#include <string_view>

namespace norvela {

class EngineWindow {
public:
    virtual ~EngineWindow() = default;

    // A system message box (state 1: the engine's version does not match).
    virtual void showSystemMessage(std::string_view text, std::string_view caption) = 0;
    // The tip pop-up with one message (states 4, 5, 171).
    virtual void showTipMessage(std::string_view text) = 0;
    // The recharge prompt of state 4 when the subscription has run out; does nothing when
    // the tip window is already open.
    virtual void showRechargePrompt() = 0;
    // State 2, after the lines were handed over: start the process-query timer 1102
    // (4000 ms), complete the engine-restart progress overlay and enable the chosen and
    // catalogue program lists.
    virtual void onEngineReady() = 0;

    // The process table of the home page.
    virtual void onProcessAdded(const ProcessEntry& entry, bool child) = 0;
    virtual void onProcessChanged(const ProcessEntry& entry) = 0;
    // Remove the row and send the usage record of the ended process.
    virtual void onProcessGone(const ProcessEntry& entry) = 0;
    virtual void onUsageCount(int used, int local) = 0;
};

}  // namespace norvela
