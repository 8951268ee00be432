#include "vpn/vpn_dialer.h"

#include "common/text_codec.h"
#include "common/text_codec_unicode.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace norvela::vpn {

namespace {

constexpr std::array<std::u16string_view, 24> kStateTexts = {
    u"正在打开端口...",          u"端口已打开",         u"正在连接设备...",    u"设备已连接",
    u"所有设备都已连接",         u"正在验证用户名和密码...", u"用户身份验证通知", u"再次验证用户名和密码...",
    u"正在回收验证...",          u"改变密码请求...",    u"开始连接状态",       u"计算连接速度...",
    u"通知回复...",              u"再次请求通知...",    u"通知完成...",        u"正在准备回收返回信息...",
    u"正在等待设备重置......",   u"等待返回...",        u"发送已成功...",      u"准备开始验证...",
    u"返回已完成...",            u"注册上网...",        u"Subentry connected.", u"Subentry disconnected.",
};

// One dial's events: the dial thread and the system's callback thread meet here. It
// outlives the dial thread when a late callback still holds it.
struct DialState {
    std::mutex lock;  // guards the flags below
    std::condition_variable changed;
    bool done = false;          // dial-done event
    bool failed = false;        // the callback reported an error
    bool connected = false;     // state 8192 seen
    bool disconnected = false;  // disconnected event
    bool abandoned = false;     // timed out: later callbacks are not shown
    bool endShown = false;      // the disconnected state (8193) was reported
    // Held while a callback decides whether to report and reports, and while the time-out
    // gives the dial up: so no state is shown after "连接超时..." and only one of the two
    // sends 2125. Never taken with `lock` held.
    std::mutex reporting;
};
template <class F>
void call(const F& f, auto&&... args) {
    if (f) f(std::forward<decltype(args)>(args)...);
}

void showAndSend(const DialEnv& env, const std::u16string& text, unsigned message) {
    call(env.setStatusText, text);
    call(env.send, kMsgConnectBack);
    if (message) call(env.send, message);
}

}  // namespace

VpnDialer createDialer(std::string_view entryName, std::string_view server, std::string_view user,
                       const SecretAnsi& password, VpnProtocol protocol) {
    VpnDialer d;
    d.params.entryName = ansiToWide(entryName);
    d.params.phoneNumber = ansiToWide(server);
    d.params.userName = ansiToWide(user);
    d.params.password = secretAnsiToWide(password.view());
    d.protocol = protocol;
    return d;
}

SecretWide secretAnsiToWide(std::string_view ansi) {
    SecretWide out;
    out.reserve(ansi.size());
    std::size_t i = 0;
    while (i < ansi.size()) {
        const auto b = static_cast<unsigned char>(ansi[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char16_t>(b));
            ++i;
            continue;
        }
        // A lead byte and its trail (or a lone byte): short enough that the converter's own
        // texts stay inside their objects, which are zeroed here.
        const std::size_t n = (b >= 0x81 && b <= 0xFE && i + 1 < ansi.size()) ? 2 : 1;
        std::u32string cps = detail::cp936ToCodePoints(ansi.substr(i, n));
        for (char32_t cp : cps) {
            if (cp >= 0x10000) {
                out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            } else {
                out.push_back(static_cast<char16_t>(cp));
            }
        }
        volatile char32_t* v = cps.data();
        for (std::size_t k = 0; k < cps.size(); ++k) v[k] = 0;
        i += n;
    }
    return out;
}

void wipe(std::u16string& text) {
    volatile char16_t* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

std::optional<VpnProtocol> protocolFromMode(std::string_view connectMode) {
    if (connectMode == "0") return VpnProtocol::L2tp;
    if (connectMode == "1") return VpnProtocol::Pptp;
    if (connectMode == "2") return VpnProtocol::Ikev2;
    return std::nullopt;
}

std::optional<std::u16string> statusTextForState(unsigned state) {
    if (state < kStateTexts.size()) return std::u16string(kStateTexts[state]);
    if (state == kStateConnected) return std::u16string(u"连接成功");
    if (state == kStateDisconnected) return std::u16string();
    return std::nullopt;
}

std::string errorLine(VpnSystem& system, unsigned code) {
    return "Error:" + std::to_string(code) + " " + wideToAnsi(system.errorText(code));
}

void dial(VpnSystem& system, VpnDialer& dialer, const DialEnv& env) {
    auto state = std::make_shared<DialState>();

    if (const auto why = system.unavailableReason(dialer.protocol)) {
        dialer.params.password.wipe();
        call(env.appendErrorLine, wideToAnsi(*why));
        showAndSend(env, *why, kMsgConnectFailed);
        return;
    }

    EntrySettings entry{dialer.params.entryName, dialer.params.phoneNumber, dialer.protocol};
    if (system.writeEntry(entry) != 0 || system.writeDialParams(dialer.params) != 0) {
        dialer.params.password.wipe();
        call(env.appendErrorLine, utf8ToAnsi("创建电话簿失败"));
        return;
    }

    // The callback runs on the system's thread, possibly before dial() has returned.
    StatusCallback callback = [state, env, &system](unsigned connState, unsigned error) {
        std::lock_guard report(state->reporting);
        {
            std::lock_guard guard(state->lock);
            if (state->abandoned || state->failed) return;
        }
        if (error != 0 || connState == kStateFailed) {
            call(env.appendErrorLine, errorLine(system, error));
            showAndSend(env, u"Error:" + ansiToWide(std::to_string(error)), kMsgConnectFailed);
            std::lock_guard guard(state->lock);
            state->failed = true;
            state->done = true;
            state->changed.notify_all();
            return;
        }
        const std::optional<std::u16string> text = statusTextForState(connState);
        if (text) call(env.setStatusText, *text);
        else call(env.writeOutput, "Unknown Status = " + std::to_string(connState) + "\n");
        if (connState == kStateConnected || connState == kStateDisconnected) {
            std::lock_guard guard(state->lock);
            if (connState == kStateConnected) state->connected = true;
            else state->disconnected = state->endShown = true;
            state->done = true;
            state->changed.notify_all();
        }
        if (connState == kStateDisconnected) call(env.writeOutput, std::string("Disconnecting...\n"));
        if (connState == kStateConnected) {
            std::this_thread::sleep_for(env.connectedPause);
            call(env.send, kMsgConnectBack);
            call(env.send, kMsgConnectSuccess);
        } else {
            call(env.send, kMsgConnectBack);
        }
    };

    dialer.handle = 0;
    ConnectionHandle handle = 0;
    const unsigned result = system.dial(dialer.params, std::move(callback), handle);
    dialer.params.password.wipe();
    dialer.handle = handle;
    call(env.handleChanged, handle);

    if (result != 0) {
        const std::string line = errorLine(system, result);
        call(env.appendErrorLine, line);
        showAndSend(env, u"Error:" + ansiToWide(std::to_string(result)), kMsgConnectFailed);
        system.hangUp(handle);
        system.deleteEntry(dialer.params.entryName);
        return;
    }

    std::unique_lock lock(state->lock);
    if (!state->changed.wait_for(lock, env.dialTimeout, [&] { return state->done; })) {
        lock.unlock();
        std::unique_lock report(state->reporting);  // a callback that is reporting finishes first
        lock.lock();
        if (!state->done) {
            // Hung up rather than left running, or it may still connect while the window
            // says it timed out.
            state->abandoned = true;
            lock.unlock();
            showAndSend(env, u"连接超时...", kMsgConnectFailed);
            report.unlock();
            system.hangUp(handle);
            return;
        }
        // A final state came while the time-out was being taken: it stands.
    }
    state->done = false;
    if (state->failed || !state->connected) {
        // No connection came up: there is no disconnection to wait for. The system still
        // holds the failed dial until it is hung up.
        lock.unlock();
        system.hangUp(handle);
        return;
    }
    if (state->disconnected) return;
    lock.unlock();
    system.notifyDisconnection(handle, [state] {
        std::lock_guard guard(state->lock);
        state->disconnected = true;
        state->changed.notify_all();
    });
    lock.lock();
    state->changed.wait(lock, [&] { return state->disconnected; });
    lock.unlock();
    // A system that tells of the end only through the disconnection notice (RAS does, after
    // the connection came up): the window still learns that the connection is gone.
    std::lock_guard report(state->reporting);
    lock.lock();
    if (state->endShown) return;
    state->endShown = true;
    lock.unlock();
    call(env.writeOutput, std::string("Disconnecting...\n"));
    showAndSend(env, std::u16string(), 0);
}

void hangUp(VpnSystem& system, ConnectionHandle handle, const DialEnv& env) {
    system.hangUp(handle);
    const unsigned result = system.hangUp(handle);
    call(env.killVpnHelpers);
    std::this_thread::sleep_for(env.hangUpPause);
    if (result != 0) call(env.appendErrorLine, errorLine(system, result));
    call(env.send, kMsgDisconnected);
}

}  // namespace norvela::vpn
