#include "app/message_bus.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <mutex>

namespace norvela {

struct MessageBus::Impl {
    mutable std::mutex handlerLock;  // guards handler
    std::shared_ptr<MessageHandler> handler;
    std::unique_ptr<QObject> context;  // lives on the window's thread; queued calls run there

    std::shared_ptr<MessageHandler> current() const {
        std::lock_guard guard(handlerLock);
        return handler;
    }
};

MessageBus::MessageBus() : m_impl(std::make_unique<Impl>()) {
    m_impl->context = std::make_unique<QObject>();
    if (auto* app = QCoreApplication::instance()) m_impl->context->moveToThread(app->thread());
}

MessageBus::~MessageBus() = default;

MessageBus& MessageBus::instance() {
    static MessageBus bus;
    return bus;
}

void MessageBus::setHandler(MessageHandler handler) {
    std::lock_guard guard(m_impl->handlerLock);
    m_impl->handler = std::make_shared<MessageHandler>(std::move(handler));
}

void MessageBus::clearHandler() {
    std::lock_guard guard(m_impl->handlerLock);
    m_impl->handler.reset();
}

bool MessageBus::hasHandler() const { return m_impl->current() != nullptr; }

std::intptr_t MessageBus::send(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    auto handler = m_impl->current();
    if (!handler) return 0;
    // Without an event loop (command-line tools, some tests) the caller's thread is the
    // only thread there is: run the handler in place.
    if (!QCoreApplication::instance() || QThread::currentThread() == m_impl->context->thread()) {
        return (*handler)(message, wParam, lParam);
    }
    std::intptr_t result = 0;
    QMetaObject::invokeMethod(
        m_impl->context.get(),
        [this, message, wParam, lParam]() -> std::intptr_t {
            auto h = m_impl->current();
            return h ? (*h)(message, wParam, lParam) : 0;
        },
        Qt::BlockingQueuedConnection, &result);
    return result;
}

bool MessageBus::post(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (!m_impl->current()) return false;
    if (!QCoreApplication::instance()) {
        (*m_impl->current())(message, wParam, lParam);
        return true;
    }
    return QMetaObject::invokeMethod(
        m_impl->context.get(),
        [this, message, wParam, lParam]() {
            if (auto h = m_impl->current()) (*h)(message, wParam, lParam);
        },
        Qt::QueuedConnection);
}

}  // namespace norvela
