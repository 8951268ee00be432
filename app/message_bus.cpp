#include "app/message_bus.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace norvela {

namespace {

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
    QObject* context = nullptr;  // lives on the window's thread; queued wake-ups run there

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
        QMetaObject::invokeMethod(context, [this] { runQueued(); }, Qt::QueuedConnection);
        return true;
    }
};

MessageBus::MessageBus() : m_impl(std::make_unique<Impl>()) {
    m_impl->context = new QObject();  // like the bus itself, never destroyed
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
