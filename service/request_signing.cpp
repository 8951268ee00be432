#include "service/request_signing.h"

#include "app/client_state.h"
#include "common/build_config.h"
#include "common/md5.h"
#include "platform/platform.h"

#include <mutex>

namespace norvela {

std::string signatureText(const SigningPairs& pairs, std::string_view salt) {
    std::string text;
    for (const auto& [name, value] : pairs) {
        if (value.empty()) continue;
        if (!text.empty()) text.push_back('&');
        text.append(name).push_back('=');
        text.append(value);
    }
    text.append(salt);
    return text;
}

std::string computeSignature(const SigningPairs& pairs, std::string_view salt) {
    return md5Hex(signatureText(pairs, salt));
}

HeaderSet buildHeaderSet(const HeaderInputs& in, std::string_view salt) {
    const std::string empty;
    const std::array<std::string, kHeaderCount - 1> values = {
        in.authName,
        "pc",
        std::string(kClientVersionCode),
        in.unionId,
        in.oem,
        in.signedIn ? in.sessionId : empty,
        in.signedIn ? in.userId : empty,
        in.signedIn ? in.userName : empty,
        std::to_string(in.timestamp),
        "cn",
    };
    HeaderSet set;
    for (std::size_t i = 0; i < values.size(); ++i) set.signingPairs.emplace(std::string(kHeaderNames[i]), values[i]);
    const std::string signature = computeSignature(set.signingPairs, salt);
    set.lines.reserve(kHeaderCount);
    for (std::size_t i = 0; i < kHeaderCount; ++i) {
        std::string line(kHeaderNames[i]);
        line.push_back(':');
        line.append(i + 1 == kHeaderCount ? signature : values[i]);
        set.lines.push_back(std::move(line));
    }
    return set;
}

HeaderInputs currentHeaderInputs() {
    // One snapshot under the state's lock: a sign-in or sign-out on the window's thread
    // never leaves a request with one user's session and another's name.
    const ClientState::Identity state = ClientState::instance().identityCopy();
    HeaderInputs in;
    in.authName = state.authName;
    in.unionId = state.unionId;
    in.oem = state.oem;
    in.signedIn = state.signedIn == 1;
    if (in.signedIn) {
        in.sessionId = state.sessionId;
        in.userId = state.userId;
        in.userName = state.userName;
    }
    in.timestamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(platform::unixTime()));
    return in;
}

std::vector<std::string> commonHeaderLines() {
    return buildHeaderSet(currentHeaderInputs(), build::kSigningSalt).lines;
}

std::vector<std::string> rebuildHeaderFields() {
    auto& state = ClientState::instance();
    HeaderInputs in = currentHeaderInputs();
    std::lock_guard guard(state.headerLock);
    HeaderSet set = buildHeaderSet(in, build::kSigningSalt);
    state.headerSigningMap = std::move(set.signingPairs);
    state.headerValues = set.lines;
    return set.lines;
}

std::string curlHeaderLine(std::string_view line) {
    // libcurl drops "name:" with nothing after it; "name;" is its way to send an empty
    // value. Only a line whose first colon is its last character has an empty value.
    std::string out(line);
    const auto colon = out.find(':');
    if (colon != std::string::npos && colon + 1 == out.size()) out.back() = ';';
    return out;
}

}  // namespace norvela
