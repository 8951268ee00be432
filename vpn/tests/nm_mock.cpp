/*
 * Runs a D-Bus daemon and a python-dbusmock process as children of the test, and lets the test
 * steer the mock over the bus. The constructor writes the plug-in folder and fixes the socket
 * path; start() then writes the bus configuration, launches the daemon and hands over to
 * startManager(), which waits for NetworkManager's name. A failed launch of the mock clears
 * m_address and leaves the reason in m_error, so callers check busAddress(). callMock() and
 * restartManager() need a bus that is already running.
 */
#include "nm_mock.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <atomic>

namespace norvela::vpn::testing {

namespace {
// Qt hands back the existing connection when a name is already in use, whatever address is given,
// so a reused name could lead to an earlier mock's bus. The counter is shared by all mocks of the
// process.
std::atomic<int> g_clients{0};
}

NmMock::NmMock(bool withManager, bool startNow) {
    QDir(m_dir.path()).mkpath(QStringLiteral("plugins"));
    for (const char* name : {"l2tp", "pptp"}) {
        QFile f(pluginDir() + QStringLiteral("/nm-%1-service.name").arg(QLatin1String(name)));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray("[VPN Connector]\nname=") + name + "\nservice=org.freedesktop.NetworkManager." + name + "\n");
    }
    // A fixed socket, so the address is known before the bus is there.
    m_plannedAddress = QStringLiteral("unix:path=") + m_dir.filePath(QStringLiteral("bus"));
    if (startNow) start(withManager);
}

bool NmMock::start(bool withManager) {
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile conf(config);
    conf.open(QIODevice::WriteOnly);
    conf.write(QStringLiteral(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>%1</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n").arg(m_plannedAddress).toUtf8());
    conf.close();

    // --print-address writes to standard output, so the first readable data also tells that the
    // daemon is up. --nofork keeps it our direct child, which the destructor can then stop.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!m_daemon.waitForStarted(5000) || !m_daemon.waitForReadyRead(10000)) {
        m_error = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    // The daemon appends a guid to the address it prints, so this text can differ from
    // m_plannedAddress although both name the same socket.
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    if (!withManager) return true;
    return startManager();
}

bool NmMock::startManager() {
    const QString address = m_address;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With --session the mock takes its bus from this variable; it must name the private bus, not
    // the desktop's own.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    env.remove(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"));
    m_mock.setProcessEnvironment(env);
    m_mock.setProcessChannelMode(qEnvironmentVariableIsSet("NORVELA_MOCK_LOG") ? QProcess::ForwardedChannels : QProcess::ForwardedErrorChannel);
    m_mock.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"), QStringLiteral("--template"),
                  QStringLiteral(NORVELA_NM_MOCK_TEMPLATE)});
    if (!m_mock.waitForStarted(5000)) {
        m_error = QStringLiteral("python3-dbusmock did not start");
        m_address.clear();
        return false;
    }
    // Ready once the mock owns NetworkManager's name on the bus.
    const QString name = QStringLiteral("nm-mock-probe-%1").arg(g_clients.fetch_add(1));
    bool up = true;
    {
        // The handle lives in its own block because Qt closes a connection only when the last
        // QDBusConnection object for it is gone.
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        const QDeadlineTimer deadline(20000);
        while (!bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.NetworkManager")).value()) {
            // A mock that has exited ends the wait at once instead of after the full 20 seconds.
            if (deadline.hasExpired() || m_mock.state() != QProcess::Running) {
                m_error = QStringLiteral("the NetworkManager mock did not come up");
                m_address.clear();
                up = false;
                break;
            }
            QThread::msleep(20);
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return up;
}

bool NmMock::restartManager() {
    m_mock.terminate();
    if (!m_mock.waitForFinished(5000)) {
        m_mock.kill();
        m_mock.waitForFinished(5000);
    }
    // Gone from the bus before the new one comes, as a restarted service would be.
    const QString name = QStringLiteral("nm-mock-gone-%1").arg(g_clients.fetch_add(1));
    {
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, name);
        const QDeadlineTimer deadline(10000);
        // Without this wait the probe in startManager() could see the old mock's name and report
        // success too early. After 10 seconds the new mock is started anyway.
        while (bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.NetworkManager")).value() &&
               !deadline.hasExpired())
            QThread::msleep(20);
    }
    QDBusConnection::disconnectFromBus(name);
    return startManager();
}

NmMock::~NmMock() {
    // The mock goes first: it is a client of the daemon and would otherwise lose its bus while
    // still running.
    for (QProcess* p : {&m_mock, &m_daemon}) {
        if (p->state() == QProcess::NotRunning) continue;
        p->terminate();
        if (!p->waitForFinished(5000)) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
}

QVariantList NmMock::callMock(const QString& method, const QVariantList& args) {
    const QString name = QStringLiteral("nm-mock-call-%1").arg(g_clients.fetch_add(1));
    QVariantList result;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, name);
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.NetworkManager"),
                                                           QStringLiteral("/org/freedesktop"),
                                                           QStringLiteral("org.freedesktop.DBus.Mock"), method);
        call.setArguments(args);
        const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
        result = reply.arguments();
        // An error reply becomes a list with the error text as its one element, so a caller that
        // ignores the result doesn't notice the failure.
        if (reply.type() == QDBusMessage::ErrorMessage) result = {reply.errorMessage()};
    }
    QDBusConnection::disconnectFromBus(name);
    return result;
}

}  // namespace norvela::vpn::testing
