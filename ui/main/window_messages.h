// Numbers of the main window's private messages (the message bus carries them from
// workers to the window) and of its window timers. They live in a namespace of their
// own because the layers below name the numbers they send: those are defined there once
// (the dial's in vpn/dial_messages.h, the engine link's in engine/engine_events.h, the
// service tasks' in service/endpoints.h) and named here.
#pragma once

#include "engine/engine_events.h"
#include "service/endpoints.h"
#include "vpn/dial_messages.h"

namespace norvela::wm {

enum WindowMessage : unsigned {
    kMsgDisconnected = vpn::kMsgDisconnected,
    kMsgChkAccountEnable = 2037,
    kMsgChkAccountUnable = 2038,
    kMsgRegisterSucceed = 2041,
    kMsgSendMsgSuccess = 2066,
    kMsgDriverMessage = kEngineEventMessage,
    kMsgInitSuccess = 2068,
    kMsgJsbackJump = 2069,
    kMsgGetUserInfo = ::norvela::kMsgGetUserInfo,
    kMsgHeartbeat = ::norvela::kMsgHeartbeat,
    kMsgFindNewVersion = 2072,
    kMsgGetStreamInfo = ::norvela::kMsgGetStreamInfo,
    kMsgConnectSuccess = vpn::kMsgConnectSuccess,
    kMsgConnectFailed = vpn::kMsgConnectFailed,
    kMsgConnectIng = 2126,
    kMsgLoginSucceed = 2140,
    kMsgJumpUrlSuccess = kMsgJumpUrl,
    kMsgConnectBack = vpn::kMsgConnectBack,  // no object, or (sent only) the new status text lent with sendRef
    kMsgTreadNormalBack = kMsgSignOutBack,
    kMsgEngineStartFailed = 3040,  // payload std::string: the start error text
    kMsgRunOnWindow = 3041,        // sendCall: the sender's std::function<void()> runs here
};

enum WindowTimer : int {
    kTimerProcessQuery = 1102,   // 4000 ms
    kTimerAdvert = 1104,         // 5000 ms
    kTimerRestartProgress = 1105,  // 100 ms
    kTimerTimeLines = 1106,      // 3600000 ms
    kTimerRegError = 533,        // 3000 ms
};

}  // namespace norvela::wm
