// A private D-Bus bus with the NetworkManager mock on it, started and stopped by the
// test: dbus-daemon on a socket in a private folder and python-dbusmock's
// NetworkManager template with the VPN additions of nm_vpn_mock.py.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace norvela::vpn::testing {

class NmMock {
public:
    // withManager false: the bus only, without NetworkManager on it. startNow false: nothing
    // runs until start(); plannedAddress() is where the bus will be.
    explicit NmMock(bool withManager = true, bool startNow = true);
    ~NmMock();

    bool start(bool withManager = true);
    // NetworkManager stops and starts again on the same bus (it forgets its agents).
    bool restartManager();

    // Empty when the bus or the mock did not start (the reason is in error()).
    QString busAddress() const { return m_address; }
    QString plannedAddress() const { return m_plannedAddress; }
    QString error() const { return m_error; }
    // A folder with the plug-in description files of L2TP and PPTP (not IKEv2).
    QString pluginDir() const { return m_dir.filePath(QStringLiteral("plugins")); }

    // Calls a mock method on /org/freedesktop (org.freedesktop.DBus.Mock).
    QVariantList callMock(const QString& method, const QVariantList& args = {});

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QProcess m_mock;
    bool startManager();

    QString m_plannedAddress;
    QString m_address;
    QString m_error;
};

}  // namespace norvela::vpn::testing
