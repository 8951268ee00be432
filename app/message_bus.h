// How worker threads hand results to the main window: numbered messages with two
// parameters, sent (the caller waits until the handler on the window's thread has run)
// or posted (queued). The window registers one handler; the bus runs it on the thread
// of the Qt event loop that created the bus. No Widgets here: this is QtCore only.
//
// An object travels with a message in wParam through the typed forms below, never as a
// pointer cast by hand:
//   - post(message, std::unique_ptr<T>) / send(message, std::unique_ptr<T>): the bus owns
//     the object until the handler runs, and the handler takes it with take<T>(wParam).
//     An object whose message is never delivered (nobody listens, the bus closes or the
//     handler goes while it is queued) is freed by the bus.
//   - sendRef(message, T&): the sender keeps the object, which lives until send returns;
//     the handler reads it with borrowed<T>(wParam) (nullptr for a wParam of 0).
//   - sendCall(message, call): runs `call` on the window's thread, through the handler of
//     `message`, which runs it with runCall(wParam); the sender waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace norvela {

using MessageHandler = std::function<std::intptr_t(unsigned message, std::uintptr_t wParam, std::intptr_t lParam)>;

class MessageBus {
public:
    // The bus of the process; created on first use on the window's thread and never
    // destroyed, so a worker that is still running while the process ends finds it.
    static MessageBus& instance();

    // The main window installs its handler when it is created and removes it when it
    // goes away; with no handler, sent and posted messages are dropped (returns 0).
    // Removing the handler also releases every sender still waiting (they get 0).
    void setHandler(MessageHandler handler);
    void clearHandler();
    bool hasHandler() const;

    // Runs the handler on the window's thread and waits for it. From the window's
    // thread itself, runs it at once.
    std::intptr_t send(unsigned message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);
    // Queues the message for the window's thread and returns at once. Returns false
    // when nobody will take it.
    bool post(unsigned message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

    // The typed forms (see the top of this file). The object is freed when nobody takes
    // it: post then returns false, send 0.
    template <class T>
    bool post(unsigned message, std::unique_ptr<T> payload, std::intptr_t lParam = 0) {
        return postOwned(message, Payload(std::move(payload)), lParam);
    }
    template <class T>
    std::intptr_t send(unsigned message, std::unique_ptr<T> payload, std::intptr_t lParam = 0) {
        return sendOwned(message, Payload(std::move(payload)), lParam);
    }
    template <class T>
    static std::unique_ptr<T> take(std::uintptr_t wParam) {
        return std::unique_ptr<T>(reinterpret_cast<T*>(wParam));
    }
    template <class T>
    std::intptr_t sendRef(unsigned message, T& object, std::intptr_t lParam = 0) {
        return send(message, reinterpret_cast<std::uintptr_t>(&object), lParam);
    }
    template <class T>
    static T* borrowed(std::uintptr_t wParam) {
        return reinterpret_cast<T*>(wParam);
    }
    std::intptr_t sendCall(unsigned message, const std::function<void()>& call) { return sendRef(message, call); }
    static std::intptr_t runCall(std::uintptr_t wParam) {
        if (const auto* call = borrowed<const std::function<void()>>(wParam); call && *call) (*call)();
        return 0;
    }

    // The exit sequence: from now on nothing is delivered, and every waiting sender is
    // released with 0, so no worker stays blocked on a loop that no longer turns.
    void close();
    // Undoes close() (a later window of the same process, e.g. in tests).
    void reopen();

    MessageBus(const MessageBus&) = delete;
    MessageBus& operator=(const MessageBus&) = delete;

private:
    // An object a message owns, with the one way to free it.
    class Payload {
    public:
        Payload() = default;
        template <class T>
        explicit Payload(std::unique_ptr<T> object)
            : m_object(object.release()), m_destroy([](void* p) { delete static_cast<T*>(p); }) {}
        Payload(Payload&& other) noexcept
            : m_object(std::exchange(other.m_object, nullptr)), m_destroy(other.m_destroy) {}
        Payload& operator=(Payload&& other) noexcept {
            if (this != &other) {
                reset();
                m_object = std::exchange(other.m_object, nullptr);
                m_destroy = other.m_destroy;
            }
            return *this;
        }
        ~Payload() { reset(); }
        std::uintptr_t value() const { return reinterpret_cast<std::uintptr_t>(m_object); }
        // The handler is about to run: from here on it owns the object (take<T>).
        void handOver() { m_object = nullptr; }
        void reset() {
            if (void* p = std::exchange(m_object, nullptr)) m_destroy(p);
        }

    private:
        void* m_object = nullptr;
        void (*m_destroy)(void*) = nullptr;
    };

    bool postOwned(unsigned message, Payload payload, std::intptr_t lParam);
    std::intptr_t sendOwned(unsigned message, Payload payload, std::intptr_t lParam);

    MessageBus();
    ~MessageBus() = delete;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace norvela
