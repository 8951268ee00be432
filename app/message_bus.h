// How worker threads hand results to the main window: numbered messages with two
// parameters, sent (the caller waits until the handler on the window's thread has run)
// or posted (queued). The window registers one handler; the bus runs it on the thread
// of the Qt event loop that created the bus. No Widgets here: this is QtCore only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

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
    // when nobody will take it (the caller then keeps ownership of any payload).
    bool post(unsigned message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

    // The exit sequence: from now on nothing is delivered, and every waiting sender is
    // released with 0, so no worker stays blocked on a loop that no longer turns.
    void close();
    // Undoes close() (a later window of the same process, e.g. in tests).
    void reopen();

    MessageBus(const MessageBus&) = delete;
    MessageBus& operator=(const MessageBus&) = delete;

private:
    MessageBus();
    ~MessageBus() = delete;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace norvela
