#include "vpn/vpn_connection.h"

#include "app/client_state.h"
#include "app/message_bus.h"
#include "common/text_codec.h"
#include "platform/process_runner.h"

#include <atomic>
#include <cstdio>
#include <system_error>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace norvela::vpn {

namespace {

std::mutex g_lock;  // guards the system and the timings

// Never destroyed: detached dial threads may still hold the system while the process
// ends, and the D-Bus side must not be torn down after Qt's own statics.
std::shared_ptr<VpnSystem>& currentSystem() {
    static auto* system = new std::shared_ptr<VpnSystem>();
    return *system;
}
DialTimings g_timings;

// The working buffers of the dial parameters hold 128 bytes with the terminator.
constexpr std::size_t kMaxTextBytes = 127;

}  // namespace

std::shared_ptr<VpnSystem> systemVpn() {
    std::lock_guard guard(g_lock);
    std::shared_ptr<VpnSystem>& system = currentSystem();
    if (!system) system = makePlatformVpnSystem();
    return system;
}

void setSystemVpn(std::shared_ptr<VpnSystem> system) {
    std::lock_guard guard(g_lock);
    currentSystem() = std::move(system);
}

void setDialTimings(DialTimings timings) {
    std::lock_guard guard(g_lock);
    g_timings = timings;
}

namespace {

// The window keeps the status text and reads it on its own thread, so a dial never writes
// it: the dial's latest text (set from the dial thread and from the system's callback
// thread) travels inside the next 3027, which is sent, so the text outlives the handler.
struct StatusRelay {
    std::mutex lock;
    std::optional<std::u16string> text;
};

void sendStatus(const std::u16string& text) {
    MessageBus::instance().sendRef(kMsgConnectBack, text);
}

}  // namespace

DialEnv clientDialEnv() {
    DialEnv env;
    auto relay = std::make_shared<StatusRelay>();
    env.setStatusText = [relay](const std::u16string& text) {
        std::lock_guard guard(relay->lock);
        relay->text = text;
    };
    env.send = [relay](unsigned message) {
        if (message == kMsgConnectBack) {
            std::optional<std::u16string> text;
            {
                std::lock_guard guard(relay->lock);
                text = relay->text;
            }
            if (text) {
                sendStatus(*text);
                return;
            }
        }
        MessageBus::instance().send(message, 0, 0);
    };
    env.appendErrorLine = [](const std::string& line) { ClientState::instance().appendErrorLine(line); };
    env.writeOutput = [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    };
    env.handleChanged = [](ConnectionHandle handle) {
        auto& st = ClientState::instance();
        std::lock_guard guard(st.vpnLock);
        st.vpnDialer.handle = handle;
    };
    env.killVpnHelpers = [] { platform::killProcessTreeByImageName("openvpn.exe"); };
    std::lock_guard guard(g_lock);
    env.dialTimeout = g_timings.dialTimeout;
    env.hangUpPause = g_timings.hangUpPause;
    return env;
}

void runConnect(ConnectRequest request) {
    const auto protocol = protocolFromMode(request.connectMode);
    if (!protocol) return;
    auto& st = ClientState::instance();
    for (const std::size_t size : {request.server.size(), request.user.size(), request.password.size()}) {
        if (size > kMaxTextBytes) {
            // Cut to fit, it would dial a different server or fail the password check
            // with no word why: say it instead.
            st.appendErrorLine(utf8ToAnsi("VPN 服务器、账号或密码超过 127 字节"));
            sendStatus(u"账号或密码过长,无法连接");
            MessageBus::instance().send(kMsgConnectFailed, 0, 0);
            return;
        }
    }
    VpnDialer dialer = createDialer(wideToAnsi(kEntryName), request.server, request.user, request.password, *protocol);
    request.password.wipe();
    {
        std::lock_guard guard(st.vpnLock);
        st.vpnDialer.entryName = dialer.params.entryName;
        st.vpnDialer.phoneNumber = dialer.params.phoneNumber;
        st.vpnDialer.userName = dialer.params.userName;
        st.vpnDialer.protocol = static_cast<int>(*protocol);
        st.vpnDialer.handle = 0;
    }
    const std::shared_ptr<VpnSystem> system = systemVpn();
    dial(*system, dialer, clientDialEnv());
}

namespace {
// One connect thread at a time: a second dial of the same entry would overwrite the
// first's profile and password while the first still reports its states.
std::atomic<bool> g_connecting{false};
}  // namespace

bool connectInProgress() { return g_connecting.load(); }

bool startConnectThread(ConnectRequest request) {
    if (g_connecting.exchange(true)) return false;
    // Detached: a connected dial sleeps until the connection ends, which may outlast the
    // window; it only ever reaches the window through the bus.
    try {
        std::thread([request = std::move(request)]() mutable {
            runConnect(std::move(request));
            g_connecting = false;
        }).detach();
    } catch (const std::system_error&) {
        g_connecting = false;
        return false;
    }
    return true;
}

void startHangUpThread() {
    std::thread([] {
        ConnectionHandle handle = 0;
        {
            auto& st = ClientState::instance();
            std::lock_guard guard(st.vpnLock);
            handle = st.vpnDialer.handle;
        }
        const std::shared_ptr<VpnSystem> system = systemVpn();
        hangUp(*system, handle, clientDialEnv());
    }).detach();
}

}  // namespace norvela::vpn
