/*
 * Turns readable standard input into signals from the event loop: an activation does one read of
 * up to 65536 bytes and emits them as received, while end of input or a lasting read error ends in
 * closed.
 */
#include "ui/payview/stdin_reader.h"

#include <QSocketNotifier>

#include <cerrno>

#include <unistd.h>

namespace norvela {

struct StdinReader::Impl {
    std::unique_ptr<QSocketNotifier> notifier;
};

StdinReader::StdinReader(QObject* parent) : QObject(parent), m_impl(std::make_unique<Impl>())
{
    m_impl->notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(m_impl->notifier.get(), &QSocketNotifier::activated, this, [this] {
        char buffer[65536];
        // The notifier said there is something: one read does not block.
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            emit received(QByteArray(buffer, static_cast<qsizetype>(n)));
            return;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        // Input at its end still counts as readable, so a notifier left on would fire again and
        // repeat closed.
        m_impl->notifier->setEnabled(false);
        emit closed();
    });
}

StdinReader::~StdinReader() = default;

}  // namespace norvela
