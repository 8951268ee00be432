/*
 * Decides whether this start of the program may go on, and lets the copy that goes on answer later
 * ones. check takes the lock or, when another copy holds it, asks that copy over a local socket to
 * raise its window. listen needs the lock that check took; from then on the Qt event loop serves
 * requests through the stored m_raise. release ends both, server before lock.
 */
#include "app/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace norvela {
namespace {

// Bytes a peer may have waiting without a line end before it is cut off; also the longest piece
// read as a request.
constexpr qint64 kMaxRequest = 64;

}  // namespace

SingleInstance::SingleInstance(std::string name) : m_name(std::move(name)) {}

// Defined here, where QLocalServer is a complete type: the header only declares it, and unique_ptr
// must be able to delete it.
SingleInstance::~SingleInstance() = default;

bool SingleInstance::check(const ShowMessage& showMessage, int answerTimeoutMs) {
    switch (m_lock.acquire(m_name)) {
        case platform::InstanceLockResult::Acquired:
            return true;
        case platform::InstanceLockResult::Failed:
            if (showMessage) showMessage(kInstanceStartError);
            return false;
        case platform::InstanceLockResult::AlreadyRunning:
            break;
    }
    const auto reply = platform::askRunningCopyToRaise(platform::instanceServerName(m_name), answerTimeoutMs);
    if (reply != platform::RaiseReply::Raised && showMessage) showMessage(kInstanceNoMainWindow);
    return false;
}

bool SingleInstance::listen(std::function<bool()> raiseMainWindow) {
    if (!m_lock.held()) return false;
    m_raise = std::move(raiseMainWindow);
    const QString serverName = QString::fromStdString(platform::instanceServerName(m_name));
    if (serverName.isEmpty()) return false;
    // We hold the lock, so a socket file left there belongs to a copy that died.
    QLocalServer::removeServer(serverName);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(serverName)) {
        m_server.reset();
        return false;
    }
    // The server is the context of this connection and the parent of its sockets, so resetting
    // m_server also ends the handlers that use this.
    QObject::connect(m_server.get(), &QLocalServer::newConnection, m_server.get(), [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!platform::localPeerIsCurrentUser(socket->socketDescriptor())) {
                socket->abort();
                continue;
            }
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                // A request can arrive in pieces: without a line end, up to 64 bytes are left
                // waiting for the next readyRead.
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > kMaxRequest) socket->abort();
                    return;
                }
                const QByteArray request = socket->readLine(kMaxRequest).trimmed();
                const bool raised = request == "raise" && m_raise && m_raise();
                socket->write(raised ? "OK\n" : "NOWINDOW\n");
                socket->flush();
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

void SingleInstance::release() {
    // Closing the server removes its socket file. With the lock dropped first, a new copy could
    // already be listening under the same name and lose its file.
    if (m_server) {
        m_server->close();
        m_server.reset();
    }
    m_lock.release();
}

}  // namespace norvela
