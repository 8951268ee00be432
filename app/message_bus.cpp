#include "app/message_bus.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>

// Qt's event queue hands a posted event from one thread to another under locks of its
// own that ThreadSanitizer cannot see (Debian's Qt is not built for it). The wake-up
// event tells the sanitizer of that hand-over itself; elsewhere these are no-ops.
#if defined(__SANITIZE_THREAD__)
#define NORVELA_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORVELA_UNDER_TSAN 1
#endif
#endif

#ifdef NORVELA_UNDER_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace norvela {

namespace {

void handOver(void* p) {
#ifdef NORVELA_UNDER_TSAN
    __tsan_release(p);
#else
    (void)p;
#endif
}

void takeOver(void* p) {
#ifdef NORVELA_UNDER_TSAN
    __tsan_acquire(p);
#else
    (void)p;
#endif
}

// One message on its way to the window's thread. The sender of a sent message waits on
// `done`; the hand-over goes through the bus's own lock, never through Qt's queue alone,
// so what a worker wrote before it sent is visibly ordered before what the handler reads.
struct Pending {
    unsigned message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
    bool done = false;
    std::intptr_t result = 0;
};

}  // namespace

struct MessageBus::Impl {
    mutable std::mutex lock;  // guards handler, closed, queue and every Pending's done/result
    std::condition_variable finished;
    std::shared_ptr<MessageHandler> handler;
    bool closed = false;
    std::deque<std::shared_ptr<Pending>> queue;
    // Lives on the window's thread; a wake-up posted to it runs what is queued. It reads
    // nothing of the event, so nothing a sender's thread wrote is touched outside `lock`.
    class Waker final : public QObject {
    public:
        explicit Waker(Impl* owner) : m_owner(owner) {}

    protected:
        void customEvent(QEvent* event) override {
            takeOver(event);
            m_owner->runQueued();
        }

    private:
        Impl* const m_owner;
    };
    Waker* context = nullptr;

    std::shared_ptr<MessageHandler> current() const {
        std::lock_guard guard(lock);
        return closed ? nullptr : handler;
    }

    // Releases every queued message; waiting senders get 0. Caller holds `lock`.
    void dropQueueLocked() {
        for (auto& p : queue) p->done = true;
        queue.clear();
        finished.notify_all();
    }

    // On the window's thread: runs what is queued, in order.
    void runQueued() {
        while (true) {
            std::shared_ptr<Pending> next;
            std::shared_ptr<MessageHandler> h;
            {
                std::lock_guard guard(lock);
                if (queue.empty()) return;
                next = queue.front();
                queue.pop_front();
                h = closed ? nullptr : handler;
            }
            const std::intptr_t result = h ? (*h)(next->message, next->wParam, next->lParam) : 0;
            std::lock_guard guard(lock);
            next->result = result;
            next->done = true;
            finished.notify_all();
        }
    }

    bool enqueue(const std::shared_ptr<Pending>& p) {
        {
            std::lock_guard guard(lock);
            if (closed || !handler) return false;
            queue.push_back(p);
        }
        auto* wake = new QEvent(QEvent::User);
        handOver(wake);
        QCoreApplication::postEvent(context, wake);
        return true;
    }
};

MessageBus::MessageBus() : m_impl(std::make_unique<Impl>()) {
    m_impl->context = new Impl::Waker(m_impl.get());  // like the bus itself, never destroyed
    if (auto* app = QCoreApplication::instance()) m_impl->context->moveToThread(app->thread());
}

MessageBus& MessageBus::instance() {
    static MessageBus* bus = new MessageBus();  // outlives every thread that may still send
    return *bus;
}

void MessageBus::setHandler(MessageHandler handler) {
    std::lock_guard guard(m_impl->lock);
    m_impl->handler = std::make_shared<MessageHandler>(std::move(handler));
}

void MessageBus::clearHandler() {
    std::lock_guard guard(m_impl->lock);
    m_impl->handler.reset();
    m_impl->dropQueueLocked();
}

bool MessageBus::hasHandler() const { return m_impl->current() != nullptr; }

void MessageBus::close() {
    std::lock_guard guard(m_impl->lock);
    m_impl->closed = true;
    m_impl->dropQueueLocked();
}

void MessageBus::reopen() {
    std::lock_guard guard(m_impl->lock);
    m_impl->closed = false;
}

std::intptr_t MessageBus::send(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    auto handler = m_impl->current();
    if (!handler) return 0;
    // Without an event loop (command-line tools, some tests) the caller's thread is the
    // only thread there is: run the handler in place.
    if (!QCoreApplication::instance() || QThread::currentThread() == m_impl->context->thread()) {
        return (*handler)(message, wParam, lParam);
    }
    auto p = std::make_shared<Pending>();
    p->message = message;
    p->wParam = wParam;
    p->lParam = lParam;
    if (!m_impl->enqueue(p)) return 0;
    std::unique_lock guard(m_impl->lock);
    m_impl->finished.wait(guard, [&] { return p->done; });
    return p->result;
}

bool MessageBus::post(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    auto handler = m_impl->current();
    if (!handler) return false;
    if (!QCoreApplication::instance()) {
        (*handler)(message, wParam, lParam);
        return true;
    }
    auto p = std::make_shared<Pending>();
    p->message = message;
    p->wParam = wParam;
    p->lParam = lParam;
    return m_impl->enqueue(p);
}

}  // namespace norvela
