// Numbers of the main window's private messages (the message bus carries them from
// workers to the window) and of its window timers. They live in a namespace of their
// own because the service client names some of the same numbers for its tasks.
#pragma once

namespace norvela::wm {

enum WindowMessage : unsigned {
    kMsgDisconnected = 2034,
    kMsgChkAccountEnable = 2037,
    kMsgChkAccountUnable = 2038,
    kMsgRegisterSucceed = 2041,
    kMsgSendMsgSuccess = 2066,
    kMsgDriverMessage = 2067,
    kMsgInitSuccess = 2068,
    kMsgJsbackJump = 2069,
    kMsgGetUserInfo = 2070,
    kMsgHeartbeat = 2071,
    kMsgFindNewVersion = 2072,
    kMsgGetStreamInfo = 2073,
    kMsgConnectSuccess = 2124,
    kMsgConnectFailed = 2125,
    kMsgConnectIng = 2126,
    kMsgLoginSucceed = 2140,
    kMsgJumpUrlSuccess = 3025,
    kMsgConnectBack = 3027,        // wParam: 0, or (sent only) std::u16string* the sender keeps: the new status text
    kMsgTreadNormalBack = 3033,
    kMsgEngineStartFailed = 3040,  // wParam: std::string* with the start error text
    kMsgRunOnWindow = 3041,        // sent only; wParam: std::function<void()>* the sender keeps
};

enum WindowTimer : int {
    kTimerProcessQuery = 1102,   // 4000 ms
    kTimerAdvert = 1104,         // 5000 ms
    kTimerRestartProgress = 1105,  // 100 ms
    kTimerTimeLines = 1106,      // 3600000 ms
    kTimerRegError = 533,        // 3000 ms
};

}  // namespace norvela::wm
