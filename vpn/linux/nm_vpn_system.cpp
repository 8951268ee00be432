#include "vpn/linux/nm_vpn_system.h"

#include "vpn/vpn_connection.h"
#include "vpn/vpn_dialer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QObject>
#include <QThread>
#include <QUuid>
#include <QVariant>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace norvela::vpn {

namespace {

const QString kNmService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNmPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kNmInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString kSettingsPath = QStringLiteral("/org/freedesktop/NetworkManager/Settings");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.NetworkManager.Settings");
const QString kConnectionInterface = QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
const QString kVpnInterface = QStringLiteral("org.freedesktop.NetworkManager.VPN.Connection");
const QString kAgentManagerPath = QStringLiteral("/org/freedesktop/NetworkManager/AgentManager");
const QString kAgentManagerInterface = QStringLiteral("org.freedesktop.NetworkManager.AgentManager");
const QString kAgentPath = QStringLiteral("/org/freedesktop/NetworkManager/SecretAgent");
const QString kAgentInterface = QStringLiteral("org.freedesktop.NetworkManager.SecretAgent");

using StringMap = QMap<QString, QString>;
using SettingsMap = QMap<QString, QVariantMap>;

// NetworkManager's VPN connection states (NMVpnConnectionState).
enum NmVpnState : unsigned {
    kNmPrepare = 1, kNmNeedAuth = 2, kNmConnect = 3, kNmIpConfigGet = 4,
    kNmActivated = 5, kNmFailed = 6, kNmDisconnected = 7,
};
// The secret is never saved by NetworkManager: asked for at every dial.
const QString kNotSaved = QStringLiteral("2");

std::atomic<int> g_connectionCount{0};

QString fromU16(const std::u16string& s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

struct NmVpnSystem::Impl {
    struct Dial {
        QString activePath;
        StatusCallback callback;
        std::vector<std::function<void()>> notices;
        std::vector<std::pair<unsigned, unsigned>> backlog;  // states that came before the dial was known
        bool ended = false;
        bool hungUp = false;
    };

    QString busAddress;  // empty: the system bus
    QString pluginDir;
    QThread thread;
    QObject* receiver = nullptr;      // lives on thread
    QDBusVirtualObject* agent = nullptr;  // lives on thread

    // Connecting to the bus again (it was missing, or went away) happens at most on one
    // thread at a time; `bus` itself is read and replaced under `lock`.
    std::mutex reconnecting;

    std::mutex lock;  // guards everything below
    QDBusConnection bus{QString()};
    QString agentOwner;  // NetworkManager's unique bus name when our agent registered
    int activating = 0;  // dials waiting for ActivateConnection's reply
    EntrySettings entry;
    QString profilePath;
    SecretWide secret;  // until the agent has handed it over
    QString secretFor;
    bool agentRegistered = false;
    ConnectionHandle nextHandle = 1;
    std::map<ConnectionHandle, Dial> dials;
    std::map<QString, std::vector<std::pair<unsigned, unsigned>>> early;

    // On the receiver's thread: one VpnStateChanged of the active connection at path.
    void onState(const QString& path, unsigned state, unsigned reason);
    void deliver(std::unique_lock<std::mutex>& held, Dial& d, unsigned state, unsigned reason);
    // On the agent's thread: a GetSecrets request.
    bool answerSecrets(const QDBusMessage& message, const QDBusConnection& connection);
    QString findProfile(const QString& id, QString* uuid);
    QDBusConnection connection() {
        std::lock_guard guard(lock);
        return bus;
    }
    // A bus connection that works: the one there is, or a new one when the bus was
    // missing at the start or has gone since (a restart of the system bus).
    QDBusConnection ensureBus();
    void watchStates(QDBusConnection& connection);
};

namespace {

class StateReceiver : public QObject {
    Q_OBJECT
public:
    explicit StateReceiver(NmVpnSystem::Impl* impl) : m_impl(impl) {}
public slots:
    void onVpnState(const QDBusMessage& message) {
        const QList<QVariant> args = message.arguments();
        if (args.size() < 2) return;
        m_impl->onState(message.path(), args[0].toUInt(), args[1].toUInt());
    }
private:
    NmVpnSystem::Impl* m_impl;
};

class SecretAgent : public QDBusVirtualObject {
public:
    explicit SecretAgent(NmVpnSystem::Impl* impl) : m_impl(impl) {}
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.NetworkManager.SecretAgent\">"
            "<method name=\"GetSecrets\"><arg name=\"connection\" type=\"a{sa{sv}}\" direction=\"in\"/>"
            "<arg name=\"connection_path\" type=\"o\" direction=\"in\"/><arg name=\"setting_name\" type=\"s\" direction=\"in\"/>"
            "<arg name=\"hints\" type=\"as\" direction=\"in\"/><arg name=\"flags\" type=\"u\" direction=\"in\"/>"
            "<arg name=\"secrets\" type=\"a{sa{sv}}\" direction=\"out\"/></method>"
            "<method name=\"CancelGetSecrets\"><arg type=\"o\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/></method>"
            "<method name=\"SaveSecrets\"><arg type=\"a{sa{sv}}\" direction=\"in\"/><arg type=\"o\" direction=\"in\"/></method>"
            "<method name=\"DeleteSecrets\"><arg type=\"a{sa{sv}}\" direction=\"in\"/><arg type=\"o\" direction=\"in\"/></method>"
            "</interface>");
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != kAgentInterface) return false;
        // Only NetworkManager may ask this agent for anything.
        const QString owner = connection.interface()->serviceOwner(kNmService).value();
        if (owner.isEmpty() || message.service() != owner) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.NetworkManager.SecretAgent.PermissionDenied"),
                                                     QStringLiteral("not NetworkManager")));
            return true;
        }
        if (message.member() == QLatin1String("GetSecrets")) return m_impl->answerSecrets(message, connection);
        // Nothing is ever saved, so there is nothing to save, delete or cancel.
        connection.send(message.createReply());
        return true;
    }
private:
    NmVpnSystem::Impl* m_impl;
};

}  // namespace

NmVpnSystem::NmVpnSystem(QString busAddress, QString pluginDir) : m_impl(std::make_unique<Impl>()) {
    qDBusRegisterMetaType<StringMap>();
    qDBusRegisterMetaType<SettingsMap>();
    m_impl->busAddress = std::move(busAddress);
    m_impl->pluginDir = std::move(pluginDir);
    m_impl->thread.setObjectName(QStringLiteral("vpn-dbus"));
    m_impl->receiver = new StateReceiver(m_impl.get());
    m_impl->agent = new SecretAgent(m_impl.get());
    m_impl->receiver->moveToThread(&m_impl->thread);
    m_impl->agent->moveToThread(&m_impl->thread);
    QObject::connect(&m_impl->thread, &QThread::finished, m_impl->receiver, &QObject::deleteLater);
    QObject::connect(&m_impl->thread, &QThread::finished, m_impl->agent, &QObject::deleteLater);
    m_impl->thread.start();
    m_impl->ensureBus();
}

void NmVpnSystem::Impl::watchStates(QDBusConnection& connection) {
    // Every VPN state change of every path: states that come before ActivateConnection
    // has named the path are kept and delivered in order once it has.
    connection.connect(kNmService, QString(), kVpnInterface, QStringLiteral("VpnStateChanged"), receiver,
                       SLOT(onVpnState(QDBusMessage)));
}

QDBusConnection NmVpnSystem::Impl::ensureBus() {
    std::lock_guard once(reconnecting);
    QDBusConnection current = connection();
    if (current.isConnected()) return current;
    const QString oldName = current.name();
    const QString name = QStringLiteral("norvela-vpn-%1").arg(g_connectionCount.fetch_add(1));
    QDBusConnection fresh = busAddress.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, name)
                                                 : QDBusConnection::connectToBus(busAddress, name);
    if (fresh.isConnected()) watchStates(fresh);
    {
        std::lock_guard guard(lock);
        bus = fresh;
        agentRegistered = false;  // the agent is an object of the old connection
        agentOwner.clear();
    }
    if (!oldName.isEmpty()) QDBusConnection::disconnectFromBus(oldName);
    return fresh;
}

NmVpnSystem::~NmVpnSystem() {
    QDBusConnection bus = m_impl->connection();
    bool registered = false;
    {
        std::lock_guard guard(m_impl->lock);
        registered = m_impl->agentRegistered;
    }
    if (bus.isConnected()) {
        bus.disconnect(kNmService, QString(), kVpnInterface, QStringLiteral("VpnStateChanged"), m_impl->receiver,
                       SLOT(onVpnState(QDBusMessage)));
        if (registered) {
            bus.call(QDBusMessage::createMethodCall(kNmService, kAgentManagerPath, kAgentManagerInterface,
                                                    QStringLiteral("Unregister")), QDBus::Block, 2000);
            bus.unregisterObject(kAgentPath);
        }
    }
    m_impl->thread.quit();
    m_impl->thread.wait();
    const QString name = bus.name();
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->bus = QDBusConnection(QString());
    }
    bus = QDBusConnection(QString());
    if (!name.isEmpty()) QDBusConnection::disconnectFromBus(name);
    std::lock_guard guard(m_impl->lock);
    m_impl->secret.wipe();
}

QString NmVpnSystem::serviceType(VpnProtocol protocol) {
    switch (protocol) {
    case VpnProtocol::L2tp: return QStringLiteral("org.freedesktop.NetworkManager.l2tp");
    case VpnProtocol::Pptp: return QStringLiteral("org.freedesktop.NetworkManager.pptp");
    case VpnProtocol::Ikev2: return QStringLiteral("org.freedesktop.NetworkManager.strongswan");
    }
    return {};
}

std::optional<std::u16string> NmVpnSystem::unavailableReason(VpnProtocol protocol) {
    const QDBusConnection bus = m_impl->ensureBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kNmService).value())
        return u"本机未运行 NetworkManager";
    const QString wanted = QStringLiteral("service=") + serviceType(protocol);
    const QDir dir(m_impl->pluginDir);
    for (const QString& file : dir.entryList({QStringLiteral("*.name")}, QDir::Files)) {
        QFile f(dir.filePath(file));
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) continue;
        while (!f.atEnd())
            if (QString::fromUtf8(f.readLine()).trimmed() == wanted) return std::nullopt;
    }
    static const char16_t* const names[] = {u"L2TP", u"PPTP", u"IKEv2"};
    return std::u16string(u"缺少 ") + names[static_cast<int>(protocol)] + u" VPN 插件";
}

unsigned NmVpnSystem::writeEntry(const EntrySettings& settings) {
    if (settings.server.empty() || settings.entryName.empty()) return kEntryInvalid;
    std::lock_guard guard(m_impl->lock);
    m_impl->entry = settings;
    return 0;
}

QString NmVpnSystem::Impl::findProfile(const QString& id, QString* uuid) {
    QDBusConnection bus = connection();
    QDBusReply<QList<QDBusObjectPath>> list = bus.call(
        QDBusMessage::createMethodCall(kNmService, kSettingsPath, kSettingsInterface, QStringLiteral("ListConnections")));
    if (!list.isValid()) return {};
    for (const QDBusObjectPath& path : list.value()) {
        QDBusReply<SettingsMap> s = bus.call(QDBusMessage::createMethodCall(kNmService, path.path(), kConnectionInterface,
                                                                          QStringLiteral("GetSettings")));
        if (!s.isValid()) continue;
        const QVariantMap connection = s.value().value(QStringLiteral("connection"));
        if (connection.value(QStringLiteral("id")).toString() == id) {
            if (uuid) *uuid = connection.value(QStringLiteral("uuid")).toString();
            return path.path();
        }
    }
    return {};
}

unsigned NmVpnSystem::writeDialParams(const DialParams& params) {
    EntrySettings entry;
    {
        std::lock_guard guard(m_impl->lock);
        entry = m_impl->entry;
    }
    if (entry.server.empty() || entry.entryName != params.entryName) return kEntryInvalid;
    const QString id = fromU16(entry.entryName);
    const QString server = fromU16(entry.server);
    const QString user = fromU16(params.userName);

    StringMap data;
    if (entry.protocol == VpnProtocol::Ikev2) {
        data = {{"address", server}, {"user", user}, {"method", "eap"}, {"virtual", "yes"},
                {"encap", "no"}, {"ipcomp", "no"}, {"password-flags", kNotSaved}};
    } else {
        // MS-CHAP v2 only, as the entry requires; L2TP goes without IPsec.
        data = {{"gateway", server}, {"user", user}, {"password-flags", kNotSaved},
                {"refuse-pap", "yes"}, {"refuse-chap", "yes"}, {"refuse-eap", "yes"}};
        if (entry.protocol == VpnProtocol::L2tp) data.insert("ipsec-enabled", "no");
        else data.insert("require-mppe", "yes");
    }
    QString uuid;
    const QString existing = m_impl->findProfile(id, &uuid);
    if (uuid.isEmpty()) uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    SettingsMap settings;
    settings["connection"] = QVariantMap{{"id", id}, {"type", "vpn"}, {"uuid", uuid}, {"autoconnect", false}};
    settings["vpn"] = QVariantMap{{"service-type", serviceType(entry.protocol)}, {"data", QVariant::fromValue(data)}};
    settings["ipv4"] = QVariantMap{{"method", "auto"}};

    QDBusMessage call = existing.isEmpty()
        ? QDBusMessage::createMethodCall(kNmService, kSettingsPath, kSettingsInterface, QStringLiteral("AddConnection"))
        : QDBusMessage::createMethodCall(kNmService, existing, kConnectionInterface, QStringLiteral("Update"));
    call << QVariant::fromValue(settings);
    const QDBusMessage reply = m_impl->connection().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage) return kRequestRefused;
    QString path = existing;
    if (path.isEmpty() && !reply.arguments().isEmpty())
        path = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
    if (path.isEmpty()) return kRequestRefused;
    std::lock_guard guard(m_impl->lock);
    m_impl->profilePath = path;
    return 0;
}

unsigned NmVpnSystem::dial(const DialParams& params, StatusCallback callback, ConnectionHandle& handle) {
    handle = 0;
    QDBusConnection bus = m_impl->ensureBus();
    if (!bus.isConnected()) return kRequestRefused;
    bool registered = false;
    QString profile;
    QString registeredWith;
    {
        std::lock_guard guard(m_impl->lock);
        registered = m_impl->agentRegistered;
        registeredWith = m_impl->agentOwner;
        profile = m_impl->profilePath;
    }
    if (profile.isEmpty()) return kEntryInvalid;
    // NetworkManager forgets its agents when it restarts: a new owner of its name has
    // never heard of ours, so the agent registers again.
    const QString owner = bus.interface() ? bus.interface()->serviceOwner(kNmService).value() : QString();
    if (!registered || owner != registeredWith) {
        if (!bus.objectRegisteredAt(kAgentPath)) bus.registerVirtualObject(kAgentPath, m_impl->agent);
        const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
            kNmService, kAgentManagerPath, kAgentManagerInterface, QStringLiteral("Register")) << QStringLiteral("norvela.vpn"));
        if (reply.type() != QDBusMessage::ReplyMessage) {
            qWarning("NetworkManager refused the secret agent: %s", qPrintable(reply.errorMessage()));
            return kRequestRefused;
        }
        std::lock_guard guard(m_impl->lock);
        m_impl->agentRegistered = true;
        m_impl->agentOwner = owner;
    }
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->secret.wipe();
        m_impl->secret.assign(params.password.view());
        m_impl->secretFor = profile;
        ++m_impl->activating;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kNmService, kNmPath, kNmInterface, QStringLiteral("ActivateConnection"));
    call << QVariant::fromValue(QDBusObjectPath(profile)) << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))
         << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")));
    const QDBusMessage reply = bus.call(call);
    std::lock_guard guard(m_impl->lock);
    // States of paths no dial claimed (other VPNs of the machine) are not kept beyond the
    // activation that might have owned them.
    auto claimEarly = [&](const QString& active) {
        std::vector<std::pair<unsigned, unsigned>> mine;
        auto early = m_impl->early.find(active);
        if (early != m_impl->early.end()) mine = std::move(early->second);
        if (--m_impl->activating == 0) m_impl->early.clear();
        else if (early != m_impl->early.end()) m_impl->early.erase(active);
        return mine;
    };
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qWarning("NetworkManager refused the activation: %s", qPrintable(reply.errorMessage()));
        claimEarly(QString());
        m_impl->secret.wipe();
        return kRequestRefused;
    }
    const QString active = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
    handle = m_impl->nextHandle++;
    Impl::Dial& d = m_impl->dials[handle];
    d.activePath = active;
    d.callback = std::move(callback);
    d.backlog = claimEarly(active);
    if (!d.backlog.empty()) {
        // Delivered on the receiver's thread, before any later state of the same path.
        QMetaObject::invokeMethod(m_impl->receiver, [impl = m_impl.get(), active] { impl->onState(active, 0, 0); },
                                  Qt::QueuedConnection);
    }
    return 0;
}

void NmVpnSystem::Impl::onState(const QString& path, unsigned state, unsigned reason) {
    std::unique_lock held(lock);
    Dial* found = nullptr;
    ConnectionHandle foundHandle = 0;
    for (auto& [h, d] : dials)
        if (d.activePath == path && !d.ended) {
            found = &d;
            foundHandle = h;
        }
    if (!found) {
        // Kept only while an activation is waiting for its path, and never many.
        if (state != 0 && activating > 0 && early[path].size() < 32) early[path].emplace_back(state, reason);
        return;
    }
    std::vector<std::pair<unsigned, unsigned>> pending = std::move(found->backlog);
    found->backlog.clear();
    if (state != 0) pending.emplace_back(state, reason);
    for (const auto& [s, r] : pending) {
        if (found->ended) break;
        deliver(held, *found, s, r);
        // The lock was let go during the callback: a hang-up may have forgotten the dial.
        auto again = dials.find(foundHandle);
        if (again == dials.end()) return;
        found = &again->second;
    }
    // An ended dial is forgotten: a hang-up of its handle finds it gone, which is what
    // a hang-up wants (hangUp tells such a handle from one never given out).
    if (found->ended) dials.erase(foundHandle);
}

void NmVpnSystem::Impl::deliver(std::unique_lock<std::mutex>& held, Dial& d, unsigned state, unsigned reason) {
    unsigned connState = 0;
    unsigned error = 0;
    switch (state) {
    case kNmPrepare: connState = 0; break;
    case kNmConnect: connState = 2; break;
    case kNmNeedAuth: connState = 5; break;
    case kNmIpConfigGet: connState = 21; break;
    case kNmActivated: connState = kStateConnected; break;
    case kNmDisconnected: connState = kStateDisconnected; break;
    case kNmFailed:
        // A failure is a failure whatever its reason: "unknown" (0) included.
        connState = kStateFailed;
        error = reason;
        break;
    default: return;  // unknown: nothing to show
    }
    std::vector<std::function<void()>> notices;
    if (state == kNmFailed || state == kNmDisconnected) {
        d.ended = true;
        notices = std::move(d.notices);
        secret.wipe();
    }
    StatusCallback callback = d.callback;
    held.unlock();
    if (callback) callback(connState, error);
    for (auto& n : notices) n();
    held.lock();
}

bool NmVpnSystem::Impl::answerSecrets(const QDBusMessage& message, const QDBusConnection& connection) {
    const QList<QVariant> args = message.arguments();
    const QString path = args.size() > 1 ? qvariant_cast<QDBusObjectPath>(args[1]).path() : QString();
    const QString setting = args.size() > 2 ? args[2].toString() : QString();
    std::unique_lock held(lock);
    if (setting != QLatin1String("vpn") || path != secretFor || secret.empty()) {
        held.unlock();
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.NetworkManager.SecretAgent.NoSecrets"),
                                                 QStringLiteral("no secret for this connection")));
        return true;
    }
    // One QString block holds the password on our side: the map, the variant and the reply
    // share it (nobody writes to them, so nobody detaches a copy), and it is zeroed in place
    // once the reply has been turned into the bus library's message. That message's own
    // buffers belong to libdbus and are out of our reach.
    QString password = QString::fromUtf16(secret.data(), static_cast<qsizetype>(secret.size()));
    secret.wipe();  // handed over: NetworkManager asks again at the next dial
    held.unlock();
    char16_t* const block = reinterpret_cast<char16_t*>(const_cast<QChar*>(password.constData()));
    const qsizetype length = password.size();
    {
        StringMap secrets{{QStringLiteral("password"), password}};
        SettingsMap reply;
        reply[QStringLiteral("vpn")] = QVariantMap{{QStringLiteral("secrets"), QVariant::fromValue(secrets)}};
        connection.send(message.createReply(QVariant::fromValue(reply)));
        volatile char16_t* v = block;
        for (qsizetype i = 0; i < length; ++i) v[i] = 0;
    }
    password = QString();
    return true;
}

unsigned NmVpnSystem::notifyDisconnection(ConnectionHandle handle, std::function<void()> onDisconnected) {
    {
        std::lock_guard guard(m_impl->lock);
        auto it = m_impl->dials.find(handle);
        if (it != m_impl->dials.end() && !it->second.ended) {
            it->second.notices.push_back(std::move(onDisconnected));
            return 0;
        }
    }
    onDisconnected();
    return 0;
}

unsigned NmVpnSystem::hangUp(ConnectionHandle handle) {
    QString path;
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->secret.wipe();  // a dial being hung up needs no password any more
        auto it = m_impl->dials.find(handle);
        // A handle given out earlier whose dial has ended (and was forgotten) is hung up.
        if (it == m_impl->dials.end()) return handle != 0 && handle < m_impl->nextHandle ? 0 : kNoSuchConnection;
        if (it->second.hungUp) return 0;
        path = it->second.activePath;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kNmService, kNmPath, kNmInterface, QStringLiteral("DeactivateConnection"));
    call << QVariant::fromValue(QDBusObjectPath(path));
    QDBusConnection bus = m_impl->connection();
    const QDBusMessage reply = bus.call(call);
    // NetworkManager no longer knowing the path (it restarted) means nothing is left to end.
    const bool pathGone =
        reply.type() != QDBusMessage::ReplyMessage &&
        bus.call(QDBusMessage::createMethodCall(kNmService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                QStringLiteral("GetAll")) << kVpnInterface,
                 QDBus::Block, 2000).type() == QDBusMessage::ErrorMessage;
    std::unique_lock guard(m_impl->lock);
    auto it = m_impl->dials.find(handle);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // Already gone (failed or dropped) is what a hang-up wants.
        if (it == m_impl->dials.end() || it->second.ended) return 0;
        if (!pathGone) return kRequestRefused;
        // The dial is forgotten rather than left waiting for states that never come.
        auto notices = std::move(it->second.notices);
        m_impl->dials.erase(it);
        guard.unlock();
        for (auto& n : notices) n();
        return 0;
    }
    if (it != m_impl->dials.end()) it->second.hungUp = true;
    return 0;
}

std::u16string NmVpnSystem::errorText(unsigned code) {
    switch (code) {
    case 0: return u"未知原因";
    case 1: return u"无";
    case 2: return u"用户断开了连接";
    case 3: return u"底层网络连接已断开";
    case 4: return u"VPN 服务意外停止";
    case 5: return u"VPN 服务返回了无效的配置";
    case 6: return u"连接超时";
    case 7: return u"VPN 服务启动超时";
    case 8: return u"VPN 服务启动失败";
    case 9: return u"没有提供密码";
    case 10: return u"登录失败";
    case 11: return u"连接配置已被删除";
    case kNoSuchConnection: return u"没有这个连接";
    case kRequestRefused: return u"NetworkManager 拒绝了请求";
    case kEntryInvalid: return u"VPN 服务器地址为空";
    default: return u"未知错误";
    }
}

unsigned NmVpnSystem::deleteEntry(const std::u16string& entryName) {
    const QString path = m_impl->findProfile(fromU16(entryName), nullptr);
    if (path.isEmpty()) return kNoSuchConnection;
    const QDBusMessage reply = m_impl->connection().call(
        QDBusMessage::createMethodCall(kNmService, path, kConnectionInterface, QStringLiteral("Delete")));
    {
        std::lock_guard guard(m_impl->lock);
        if (m_impl->profilePath == path) m_impl->profilePath.clear();
    }
    return reply.type() == QDBusMessage::ReplyMessage ? 0 : kRequestRefused;
}

void prohibitIpsec() {
    // Nothing system-wide to set: each L2TP profile carries "ipsec-enabled" "no".
}

std::shared_ptr<VpnSystem> makePlatformVpnSystem() {
    return std::make_shared<NmVpnSystem>();
}

}  // namespace norvela::vpn

#include "nm_vpn_system.moc"
