#include "service/request_worker.h"

#include "app/client_state.h"
#include "app/message_bus.h"
#include "common/text_codec.h"
#include "service/http_transport.h"
#include "service/request_signing.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace norvela {
namespace {

// Counts running request threads. Never destroyed, so threads still running while the
// process exits find it alive.
struct RunningRequests {
    std::mutex lock;  // guards count
    std::condition_variable idle;
    int count = 0;
};

RunningRequests& running() {
    static auto* r = new RunningRequests();
    return *r;
}

class RunningToken {
public:
    RunningToken() {
        std::lock_guard guard(running().lock);
        ++running().count;
    }
    ~RunningToken() {
        std::lock_guard guard(running().lock);
        if (--running().count == 0) running().idle.notify_all();
    }
    RunningToken(const RunningToken&) = delete;
    RunningToken& operator=(const RunningToken&) = delete;
};

void runTask(std::unique_ptr<RequestTask> task) {
    std::string reply;
    std::optional<std::vector<std::uint8_t>> data;
    bool succeeded = false;
    for (int attempt = 1; attempt <= kRequestAttempts; ++attempt) {
        if (task->mode == RequestMode::Byte) {
            data = GetRaw(task->path);
            succeeded = data.has_value();
        } else {
            reply = task->identity ? CallServiceAs(*task->identity, task->path, task->params)
                                   : CallService(task->path, task->params);
            succeeded = !reply.empty();
        }
        if (succeeded || transfersStopped()) break;
        if (attempt < kRequestAttempts) std::this_thread::sleep_for(kRequestPause);
    }
    if (!succeeded) {
        ClientState::instance().appendErrorLine(requestFailureLine(task->label));
        return;
    }
    auto result = std::make_unique<RequestResult>();
    if (task->mode == RequestMode::Normal) result->text = utf8ToAnsi(reply);
    if (data) result->data = std::move(*data);
    result->tag = task->tag;
    result->tag2 = task->tag2;
    result->label = task->label;
    auto& bus = MessageBus::instance();
    if (task->target == RequestTarget::MainWindow && task->message > 0 && bus.hasHandler()) {
        // The handler takes and owns the result; the bus frees one nobody took.
        bus.send(static_cast<unsigned>(task->message), std::move(result));
    }
}

}  // namespace

std::string requestFailureLine(const std::string& label) {
    return label + utf8ToAnsi("--获取接口返回值失败");
}

int startRequest(std::unique_ptr<RequestTask> task) {
    if (!task) return 0;
    const std::string label = task->label;
    try {
        auto token = std::make_unique<RunningToken>();
        std::thread([task = std::move(task), token = std::move(token)]() mutable {
            runTask(std::move(task));
            token.reset();  // the thread counts as ended once nothing of it is used any more
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be made: the call is lost the same way as one that never answered.
        ClientState::instance().appendErrorLine(requestFailureLine(label));
    }
    return 0;
}

bool runInBackground(std::function<void()> job) {
    try {
        auto token = std::make_unique<RunningToken>();
        std::thread([job = std::move(job), token = std::move(token)]() mutable {
            job();
            job = nullptr;  // what the job holds goes before the thread counts as ended
            token.reset();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

int runningRequestCount() {
    std::lock_guard guard(running().lock);
    return running().count;
}

bool waitForRequestsIdle(std::chrono::milliseconds timeout) {
    std::unique_lock guard(running().lock);
    return running().idle.wait_for(guard, timeout, [] { return running().count == 0; });
}

}  // namespace norvela
