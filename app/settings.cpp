#include "app/settings.h"

#include "app/app_folder.h"
#include "app/client_state.h"
#include "app/debug_log.h"
#include "common/scramble.h"
#include "platform/file_replace.h"
#include "platform/platform.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace norvela {
namespace {

// Lines longer than this end the reading, as a fixed 1024-byte line buffer would.
constexpr std::size_t kMaxLine = 1023;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Splits off the next blank-separated token of `rest`.
std::string_view nextToken(std::string_view& rest) {
    std::size_t i = 0;
    while (i < rest.size() && isBlank(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !isBlank(rest[j])) ++j;
    const std::string_view token = rest.substr(i, j - i);
    rest.remove_prefix(j);
    return token;
}

// A decimal at the start of the token ("12abc" reads 12), as a stream extraction would.
std::optional<int> readInt(std::string_view token) {
    int value = 0;
    const char* begin = token.data();
    if (!token.empty() && token.front() == '+') ++begin;
    const auto [end, ec] = std::from_chars(begin, token.data() + token.size(), value);
    if (ec != std::errc() || end == begin) return std::nullopt;
    return value;
}

std::optional<bool> readBool(std::string_view token) {
    const auto v = readInt(token);
    if (!v || (*v != 0 && *v != 1)) return std::nullopt;
    return *v == 1;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// One line without its line break; nullopt at the end of the file or for a line too long.
std::optional<std::string> readLine(std::FILE* f) {
    std::string line;
    for (;;) {
        const int c = std::fgetc(f);
        if (c == EOF) {
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (c == '\n') return line;
        if (line.size() == kMaxLine) return std::nullopt;
        line.push_back(static_cast<char>(c));
    }
}

// Returns true when the line set the stored (scrambled) password.
bool applyLine(ClientState& s, std::string_view line) {
    std::string_view rest = line;
    const std::string_view key = nextToken(rest);
    const std::string_view value = nextToken(rest);
    auto text = [&](std::string& member) {
        if (!value.empty()) member.assign(value);
    };
    auto integer = [&](int& member) {
        if (auto v = readInt(value)) member = *v;
    };
    auto flag = [&](bool& member) {
        if (auto v = readBool(value)) member = *v;
    };
    if (key == "connect_mode") {
        text(s.connectMode);
    } else if (key == "savepass") {
        text(s.savePass);
    } else if (key == "username") {
        text(s.userName);
    } else if (key == "passwd") {
        text(s.password);
        return !value.empty();
    } else if (key == "firsttime") {
        integer(s.firstTime);
        debugOutput(std::to_string(s.firstTime));
    } else if (key == "linetype") {
        integer(s.lineType);
        debugOutput("line type   ------------->   " + std::to_string(s.lineType));
    } else if (key == "runmode") {
        integer(s.runMode);
    } else if (key == "usevirtualmac") {
        flag(s.useVirtualMac);
    } else if (key == "hidetotask") {
        flag(s.hideToTask);
    } else if (key == "reuseip") {
        flag(s.reuseIp);
    } else if (key == "stunserver") {
        if (!value.empty()) setStunServerSetting(std::string(value));
    }
    return false;
}

// A value is one line: a user name from the service with a line break in it would
// otherwise write settings lines of its own choosing.
std::string oneLine(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F) out.push_back(c);
    }
    return out;
}

std::string settingsContent(const ClientState& s) {
    const std::string_view br = platform::lineBreak();
    std::string out;
    auto put = [&](std::string_view key, std::string_view value) {
        out.append(key).append(" ").append(oneLine(value)).append(br);
    };
    put("connect_mode", s.connectMode);
    put("savepass", s.savePass);
    if (!s.userName.empty()) put("username", s.userName);
    if (!s.password.empty()) put("passwd", scrambleText(s.password));
    put("firsttime", std::to_string(s.firstTime));
    put("linetype", std::to_string(s.lineType));
    put("runmode", std::to_string(s.runMode));
    put("usevirtualmac", s.useVirtualMac ? "1" : "0");
    put("hidetotask", s.hideToTask ? "1" : "0");
    put("reuseip", s.reuseIp ? "1" : "0");
    if (const std::string stun = stunServerSetting(); !stun.empty()) put("stunserver", stun);
    return out;
}

std::mutex g_stunLock;  // guards g_stunServer
std::string g_stunServer;

}  // namespace

std::string stunServerSetting()
{
    std::lock_guard guard(g_stunLock);
    return g_stunServer;
}

void setStunServerSetting(std::string server)
{
    std::lock_guard guard(g_stunLock);
    g_stunServer = std::move(server);
}

std::string settingsFilePath() { return platform::joinPath(appFolder(), kSettingsFileName); }

void readSettings() {
    auto& state = ClientState::instance();
    // Requests on other threads read the user name and the signed-in flag.
    const auto guard = state.lockIdentity();
    state.signedIn = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(settingsFilePath().c_str(), "rb"));
    if (!file) return;
    bool passwordRead = false;
    while (auto line = readLine(file.get())) passwordRead = applyLine(state, *line) || passwordRead;
    file.reset();
    // Only what came from the file is scrambled; a password already in memory is clear text.
    if (passwordRead) state.password = unscrambleText(state.password);
}

bool saveSettings() {
    // The file holds the (scrambled) password: the user's alone, also when it existed.
    const bool saved = platform::replaceFileContent(settingsFilePath(), settingsContent(ClientState::instance()),
                                                    platform::FileAccess::OwnerOnly);
    if (!saved) debugOutput("cannot write " + settingsFilePath());
    return saved;
}

}  // namespace norvela
