#include "ui/payview/stdin_reader.h"

#include <QMetaObject>

#include <windows.h>

namespace norvela {

// Pipes have no readiness notification here: a thread of the reader's own blocks in
// ReadFile and hands each piece to the reader's thread. The reader's end cancels the
// read and waits for the thread.
struct StdinReader::Impl {
    StdinReader* owner = nullptr;
    HANDLE thread = nullptr;
    volatile LONG stopping = 0;

    static DWORD WINAPI run(LPVOID arg)
    {
        auto* self = static_cast<Impl*>(arg);
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        char buffer[65536];
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(in, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
            if (InterlockedCompareExchange(&self->stopping, 0, 0)) return 0;
            QByteArray data(buffer, static_cast<qsizetype>(n));
            QMetaObject::invokeMethod(
                self->owner, [owner = self->owner, data] { emit owner->received(data); }, Qt::QueuedConnection);
        }
        if (!InterlockedCompareExchange(&self->stopping, 0, 0))
            QMetaObject::invokeMethod(
                self->owner, [owner = self->owner] { emit owner->closed(); }, Qt::QueuedConnection);
        return 0;
    }
};

StdinReader::StdinReader(QObject* parent) : QObject(parent), m_impl(std::make_unique<Impl>())
{
    m_impl->owner = this;
    m_impl->thread = CreateThread(nullptr, 0, &Impl::run, m_impl.get(), 0, nullptr);
    if (!m_impl->thread) QMetaObject::invokeMethod(this, [this] { emit closed(); }, Qt::QueuedConnection);
}

StdinReader::~StdinReader()
{
    if (!m_impl->thread) return;
    InterlockedExchange(&m_impl->stopping, 1);
    // Ends a ReadFile that is waiting; a loop that has just come back sees `stopping`.
    while (WaitForSingleObject(m_impl->thread, 50) == WAIT_TIMEOUT) CancelSynchronousIo(m_impl->thread);
    CloseHandle(m_impl->thread);
}

}  // namespace norvela
