// Runs one service call off the window's thread, retries it while it yields nothing and
// hands the reply to the main window as a numbered message on the message bus.
//
// Ownership: startRequest takes the task; the worker thread owns it until it ends. On
// success the worker creates a RequestResult and sends it as the message's payload
// (MessageBus::send(message, std::unique_ptr<RequestResult>)) and waits until the
// handler has run. THE RECEIVING HANDLER OWNS THE RESULT: it takes it at once, e.g.
// `auto result = takeRequestResult(wParam);`. A result that is not sent (no target,
// message not above 0) is freed by the worker, one nobody took by the bus.
#pragma once

#include "app/message_bus.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvela {

struct HeaderInputs;  // service/request_signing.h

// Whether a result goes to the main window or nobody is told (fire and forget).
enum class RequestTarget { None, MainWindow };

enum class RequestMode {
    Normal,  // CallService(path, params): parameters plus session fields, base URL + "//" + path
    Byte,    // GetRaw(path): path is the full address of a file to download
};

struct RequestTask {
    RequestTarget target = RequestTarget::None;
    std::int32_t message = -1;  // sent on success when above 0 and the target is the main window
    std::map<std::u16string, std::u16string> params;  // ordered by key, as they are sent
    RequestMode mode = RequestMode::Normal;
    std::u16string path;
    std::string label;  // ANSI; names the call in the failure line, e.g. "跳转接口"
    std::int32_t tag = -1;
    std::int32_t tag2 = 0;
    // Mode Normal: when set, the call is made as this user (session id, user id and name
    // taken when the task was made), not as ClientState stands when the thread runs.
    std::shared_ptr<const HeaderInputs> identity;
};

struct RequestResult {
    std::string text;  // reply of mode Normal in the ANSI code page; empty for Byte
    std::int32_t tag = -1;
    std::int32_t tag2 = 0;
    std::string label;
    std::vector<std::uint8_t> data;  // the downloaded bytes of mode Byte
    std::int32_t dataSize() const { return static_cast<std::int32_t>(data.size()); }
};

inline constexpr int kRequestAttempts = 10;
inline constexpr std::chrono::milliseconds kRequestPause{200};
// The error line written when every attempt failed: label + "--" + "获取接口返回值失败",
// in the ANSI code page like every narrow text of the client.
std::string requestFailureLine(const std::string& label);

// Starts the task on a thread of its own (detached; it owns the task) and returns 0.
int startRequest(std::unique_ptr<RequestTask> task);

// Re-wraps the result received as a message's wParam; the caller owns it from then on.
inline std::unique_ptr<RequestResult> takeRequestResult(std::uintptr_t wParam) {
    return MessageBus::take<RequestResult>(wParam);
}

// Runs a job that talks to the service (a sign-in, a picture download, ...) on a thread
// of its own, counted with the request threads so the exit sequence can wait for it.
// The job must not touch the window: it hands its result over the message bus. False
// when no thread could be made (the job did not run).
bool runInBackground(std::function<void()> job);

// Number of request threads (and background jobs) still running; the exit sequence
// waits for them, after stopping their transfers, before libcurl is cleaned up.
int runningRequestCount();
// Waits until no request thread runs or the time is up; true when none runs.
bool waitForRequestsIdle(std::chrono::milliseconds timeout);

}  // namespace norvela
