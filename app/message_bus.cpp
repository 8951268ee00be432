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

}  // namespace

struct MessageBus::Impl {
    // One message on its way to the window's thread. The sender of a sent message waits on
    // `done`; the hand-over goes through the bus's own lock, never through Qt's queue alone,
    // so what a worker wrote before it sent is visibly ordered before what the handler reads.
    // An object the message owns is handed to the handler under that lock when it runs;
    // otherwise it goes with the last reference to the message, outside the lock.
    struct Pending {
        unsigned message = 0;
        std::uintptr_t wParam = 0;
        std::intptr_t lParam = 0;
        Payload payload;
        bool done = false;
        std::intptr_t result = 0;
    };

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

    // Releases every queued message; waiting senders get 0. Caller holds `lock`, and lets
    // go of what this returns after releasing it: the objects the messages own are freed
    // then, so a destructor that reaches the bus finds it unlocked.
    std::deque<std::shared_ptr<Pending>> dropQueueLocked() {
        for (auto& p : queue) p->done = true;
        std::deque<std::shared_ptr<Pending>> dropped;
        dropped.swap(queue);
        finished.notify_all();
        return dropped;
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
                if (h) next->payload.handOver();
            }
            const std::intptr_t result = h ? (*h)(next->message, next->wParam, next->lParam) : 0;
            std::lock_guard guard(lock);
            next->result = result;
            next->done = true;
            finished.notify_all();
        }
    }

    std::intptr_t send(unsigned message, std::uintptr_t wParam, Payload payload, std::intptr_t lParam) {
        auto h = current();
        if (!h) return 0;
        // Without an event loop (command-line tools, some tests) the caller's thread is the
        // only thread there is: run the handler in place.
        if (!QCoreApplication::instance() || QThread::currentThread() == context->thread()) {
            payload.handOver();
            return (*h)(message, wParam, lParam);
        }
        auto p = std::make_shared<Pending>();
        p->message = message;
        p->wParam = wParam;
        p->lParam = lParam;
        p->payload = std::move(payload);
        if (!enqueue(p)) return 0;
        std::unique_lock guard(lock);
        finished.wait(guard, [&] { return p->done; });
        return p->result;
    }

    bool post(unsigned message, std::uintptr_t wParam, Payload payload, std::intptr_t lParam) {
        auto h = current();
        if (!h) return false;
        if (!QCoreApplication::instance()) {
            payload.handOver();
            (*h)(message, wParam, lParam);
            return true;
        }
        auto p = std::make_shared<Pending>();
        p->message = message;
        p->wParam = wParam;
        p->lParam = lParam;
        p->payload = std::move(payload);
        return enqueue(p);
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
    std::deque<std::shared_ptr<Impl::Pending>> dropped;
    std::lock_guard guard(m_impl->lock);
    m_impl->handler.reset();
    dropped = m_impl->dropQueueLocked();
}

bool MessageBus::hasHandler() const { return m_impl->current() != nullptr; }

void MessageBus::close() {
    std::deque<std::shared_ptr<Impl::Pending>> dropped;  // freed after the lock is let go
    std::lock_guard guard(m_impl->lock);
    m_impl->closed = true;
    dropped = m_impl->dropQueueLocked();
}

void MessageBus::reopen() {
    std::lock_guard guard(m_impl->lock);
    m_impl->closed = false;
}

std::intptr_t MessageBus::send(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    return m_impl->send(message, wParam, Payload(), lParam);
}

bool MessageBus::post(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    return m_impl->post(message, wParam, Payload(), lParam);
}

std::intptr_t MessageBus::sendOwned(unsigned message, Payload payload, std::intptr_t lParam) {
    const std::uintptr_t wParam = payload.value();
    return m_impl->send(message, wParam, std::move(payload), lParam);
}

bool MessageBus::postOwned(unsigned message, Payload payload, std::intptr_t lParam) {
    const std::uintptr_t wParam = payload.value();
    return m_impl->post(message, wParam, std::move(payload), lParam);
}

}  // namespace norvela
