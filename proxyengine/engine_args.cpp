// Reading the engine command line.
#include "proxyengine/engine_args.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

namespace norvela::proxyengine {

namespace {

// Turns the engine's argument tokens into an EngineArgs, prints one back as a log line, and blanks
// the password in the process's own argument memory. parseEngineArgs walks the tokens once with a
// single index: findOption maps a key to its table row, and the row's kind decides how a value is
// found, checked and stored. Input it cannot use becomes a note for the log instead of an error.
// scrubPassword takes the parsed password and overwrites the tokens, so it has to run after
// parsing.
enum class Kind { List, Text, Secret, Int, Port, Bool, Resolver };

struct OptionSpec {
    std::string_view key;  // lower case, without the dash
    Kind kind;
};

// A row here only makes a key recognised; parseEngineArgs needs a branch for it as well. The last
// else of its Int and Bool chains takes whatever is left, so an Int key without a branch would
// land in askTimeoutMs and a Bool key in test.
constexpr OptionSpec kOptions[] = {
    {"app", Kind::List},        {"statistics", Kind::List},  {"changeip", Kind::Bool},
    {"fictitious", Kind::Bool}, {"name", Kind::Text},        {"passwd", Kind::Secret},
    {"appnumb", Kind::Int},     {"getnotice", Kind::Port},   {"notice", Kind::Port},
    {"single", Kind::Bool},     {"active", Kind::Bool},      {"questioningmode", Kind::Bool},
    {"parameter", Kind::Bool},  {"test", Kind::Bool},        {"idle", Kind::Int},
    {"asktimeout", Kind::Int},  {"scan", Kind::Int},        {"route", Kind::Bool},
    {"udpidle", Kind::Int},
    {"resolver", Kind::Resolver},
};

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters: tolower is undefined for negative values other than EOF, and bytes above
    // 127 are negative where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

const OptionSpec* findOption(std::string_view key) {
    const std::string k = lower(key);
    for (const auto& o : kOptions) {
        if (o.key == k) return &o;
    }
    return nullptr;
}

std::optional<bool> parseBool(std::string_view text) {
    const std::string t = lower(text);
    if (t == "true" || t == "1" || t == "yes") return true;
    if (t == "false" || t == "0" || t == "no") return false;
    return std::nullopt;
}

// Takes the whole text or nothing: "12ab" stops short of the end, and a number too big for long
// long sets ec. The wide result lets callers see 70000 and refuse it before narrowing to a port.
std::optional<long long> parseInt(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string withoutQuotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '"') out.push_back(c);
    }
    return out;
}

// Splits at blanks and appends to what is already there, keeping the first spelling of a name.
// Quotes go first because a quoted list cut into tokens arrives with one quote at each end.
void addNames(std::vector<std::string>& names, std::string_view text) {
    const std::string clean = withoutQuotes(text);
    size_t i = 0;
    while (i < clean.size()) {
        while (i < clean.size() && std::isspace(static_cast<unsigned char>(clean[i]))) ++i;
        size_t j = i;
        while (j < clean.size() && !std::isspace(static_cast<unsigned char>(clean[j]))) ++j;
        if (j > i) {
            std::string name = clean.substr(i, j - i);
            const bool known = std::any_of(names.begin(), names.end(),
                                           [&](const std::string& n) { return sameNameIgnoringCase(n, name); });
            if (!known) names.push_back(std::move(name));
        }
        i = j;
    }
}

// A lone dash counts as a value. "-3" looks like an option, so "-idle -3" finds no value, while
// "-idle=-3" gets as far as the range check.
bool looksLikeOption(const std::string& token) { return token.size() > 1 && token[0] == '-'; }

bool isKnownOption(const std::string& token) {
    if (!looksLikeOption(token)) return false;
    const auto eq = token.find('=');
    return findOption(std::string_view(token).substr(1, eq == std::string::npos ? std::string::npos : eq - 1)) != nullptr;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint16_t>> parseResolver(const std::string& text) {
    const auto colon = text.find(':');
    const std::string host = text.substr(0, colon);
    std::uint16_t port = 53;
    if (colon != std::string::npos) {
        const auto n = parseInt(std::string_view(text).substr(colon + 1));
        if (!n || *n < 1 || *n > 65535 || text.find_first_not_of("0123456789", colon + 1) != std::string::npos)
            return std::nullopt;
        port = static_cast<std::uint16_t>(*n);
    }
    // Exactly three dots mean that the first three rounds below each find one. Only the last round
    // gets npos, where at wraps to 0 and is not read again.
    if (std::count(host.begin(), host.end(), '.') != 3) return std::nullopt;
    std::uint32_t address = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        const auto dot = host.find('.', at);
        const std::string digits = host.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        // Digits only, and at most three of them, so stoi can neither throw nor overflow.
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const int value = std::stoi(digits);
        if (value > 255) return std::nullopt;
        // Each part pushes the earlier ones up a byte: 10 and then 200 give 10 * 256 + 200 = 2760.
        // After four rounds the first part sits in the top byte.
        address = address << 8 | static_cast<std::uint32_t>(value);
        at = dot + 1;
    }
    const std::uint32_t top = address >> 24;
    if (top == 0 || top == 127 || top >= 224) return std::nullopt;
    return std::make_pair(address, port);
}

bool sameNameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A repeated option with a single value overwrites the earlier one, while repeated lists add up.
EngineArgs parseEngineArgs(const std::vector<std::string>& args) {
    EngineArgs out;
    size_t i = 0;
    // Only the first token can mean stop; a later "stop" is an ordinary value or a stray.
    // Returning here leaves the other settings at their defaults.
    if (!args.empty() && lower(args[0]) == "stop") {
        out.stop = true;
        if (args.size() > 1) out.notes.push_back("arguments after \"stop\" ignored");
        return out;
    }
    while (i < args.size()) {
        // The index moves on before the token is handled, so below it names the next token not yet
        // taken, and reading a separate value advances it again.
        const std::string& token = args[i++];
        if (!looksLikeOption(token)) {
            // A stray value may be part of a password with blanks: log only its size.
            out.notes.push_back("stray argument of " + std::to_string(token.size()) + " bytes ignored");
            continue;
        }
        const auto eq = token.find('=');
        const std::string_view key = std::string_view(token).substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
        std::optional<std::string> inlineValue;
        if (eq != std::string::npos) inlineValue = token.substr(eq + 1);
        const OptionSpec* spec = findOption(key);
        if (!spec) {
            out.notes.push_back("unknown argument -" + std::string(key) + (inlineValue ? "=..." : "") + " ignored");
            continue;
        }
        const std::string k(spec->key);

        // The value: after "=", else the next token. A name or password may begin with "-",
        // so those take any next token except one of our own options (an empty password).
        auto takeNext = [&](bool anyButOption) -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i < args.size() && (anyButOption ? !isKnownOption(args[i]) : !looksLikeOption(args[i]))) return args[i++];
            return std::nullopt;
        };

        switch (spec->kind) {
        case Kind::List: {
            auto& names = k == "app" ? out.appNames : out.statisticsNames;
            // The first value may be inline and the rest separate tokens: for "-statistics=a.exe"
            // followed by "test.exe", this line adds the first name and the loop below the second.
            if (auto v = takeNext(false)) addNames(names, *v);
            // Without quoting each name may come as a token of its own.
            while (i < args.size() && !looksLikeOption(args[i])) addNames(names, args[i++]);
            break;
        }
        case Kind::Resolver: {
            const auto v = takeNext(false);
            const auto resolver = v ? parseResolver(*v) : std::nullopt;
            if (!resolver) {
                out.notes.push_back("-resolver needs an IPv4 address and an optional port; kept the default");
                break;
            }
            out.resolverAddress = resolver->first;
            out.resolverPort = resolver->second;
            break;
        }
        case Kind::Text:
        case Kind::Secret: {
            auto v = takeNext(true);
            // Missing differs from empty: "-passwd=" stores an empty string without a note, while
            // "-passwd" right before "-appnumb" leaves the field alone and adds one.
            if (!v) {
                out.notes.push_back("-" + k + " without a value");
                break;
            }
            (spec->kind == Kind::Text ? out.name : out.password) = *v;
            break;
        }
        case Kind::Int:
        case Kind::Port: {
            auto v = takeNext(false);
            const auto n = v ? parseInt(*v) : std::nullopt;
            if (!n) {
                out.notes.push_back("-" + k + " needs a number; kept the default");
                break;
            }
            if (spec->kind == Kind::Port) {
                if (*n < 1 || *n > 65535) {
                    out.notes.push_back("-" + k + " port " + std::to_string(*n) + " out of range; kept the default");
                    break;
                }
                (k == "getnotice" ? out.listenPort : out.noticePort) = static_cast<std::uint16_t>(*n);
                break;
            }
            // The upper bound is below 2147483647, so the value survives the cast to a 32-bit int.
            if (*n < 0 || *n > 1000000000) {
                out.notes.push_back("-" + k + " value out of range; kept the default");
                break;
            }
            const int value = static_cast<int>(*n);
            if (k == "appnumb") out.appNumb = value;
            else if (k == "idle") out.idleSeconds = value;
            else if (k == "scan") out.scanMs = std::max(value, 20);
            else if (k == "udpidle") out.udpIdleSeconds = std::max(value, 1);
            else out.askTimeoutMs = value;
            break;
        }
        case Kind::Bool: {
            // A bare switch means true. The next token is taken only if parseBool understands it;
            // otherwise it stays for the main loop, which reads it as an option or a stray.
            bool value = true;
            if (inlineValue) {
                const auto b = parseBool(*inlineValue);
                if (!b) {
                    out.notes.push_back("-" + k + " needs true or false; taken as true");
                } else {
                    value = *b;
                }
            } else if (i < args.size()) {
                if (const auto b = parseBool(args[i])) {
                    value = *b;
                    ++i;
                }
            }
            if (k == "changeip") out.changeIp = value;
            else if (k == "fictitious") out.fictitious = value;
            else if (k == "single") out.single = value;
            else if (k == "active") out.active = value;
            else if (k == "questioningmode") out.questioningMode = value;
            else if (k == "parameter") out.reuseIp = value;
            else if (k == "route") out.route = value;
            else out.test = value;
            break;
        }
        }
    }
    // Checked after the loop because one option can clash with the other's default:
    // "-getnotice=10570" alone equals the untouched notice port. Resetting both restores two
    // different ports.
    if (out.listenPort == out.noticePort) {
        out.notes.push_back("-getnotice and -notice name the same port; both kept the defaults");
        out.listenPort = kDefaultListenPort;
        out.noticePort = kDefaultNoticePort;
    }
    return out;
}

std::string describeArgs(const EngineArgs& a) {
    if (a.stop) return "stop";
    auto join = [](const std::vector<std::string>& names) {
        std::string s;
        for (const auto& n : names) {
            if (!s.empty()) s += ' ';
            s += n;
        }
        return "[" + s + "]";
    };
    auto b = [](bool v) { return v ? "true" : "false"; };
    std::string s = "app=" + join(a.appNames) + " statistics=" + join(a.statisticsNames);
    s += " changeip=" + std::string(b(a.changeIp)) + " fictitious=" + b(a.fictitious);
    s += " name=" + a.name + " passwd=" + (a.password.empty() ? "(empty)" : "(hidden)");
    s += " appnumb=" + std::to_string(a.appNumb);
    s += " getnotice=" + std::to_string(a.listenPort) + " notice=" + std::to_string(a.noticePort);
    s += " single=" + std::string(b(a.single)) + " active=" + b(a.active);
    s += " questioningmode=" + std::string(b(a.questioningMode)) + " parameter=" + b(a.reuseIp);
    s += " idle=" + std::to_string(a.idleSeconds) + "s asktimeout=" + std::to_string(a.askTimeoutMs) + "ms";
    s += " scan=" + std::to_string(a.scanMs) + "ms udpidle=" + std::to_string(a.udpIdleSeconds) +
         "s route=" + (a.route ? "true" : "false");
    // Shifts bind tighter than &, so 0x0ac80202 prints as 10.200.2.2.
    s += " resolver=" + std::to_string(a.resolverAddress >> 24) + "." + std::to_string(a.resolverAddress >> 16 & 0xff) + "." +
         std::to_string(a.resolverAddress >> 8 & 0xff) + "." + std::to_string(a.resolverAddress & 0xff) + ":" +
         std::to_string(a.resolverPort);
    return s;
}

void scrubPassword(int argc, char** argv, const std::string& password) {
    bool afterSecret = false;  // stray values right after the password may be more of it
    for (int i = 1; i < argc; ++i) {
        const std::string token(argv[i]);
        const std::string low = lower(token);
        const bool option = looksLikeOption(token);
        const bool flag = low == "-passwd" || low == "--passwd";
        // These tests do not need the password, so they also work when it is empty.
        // parseEngineArgs treats "--passwd" as unknown and stores nothing, yet a plain value after
        // it is still caught here.
        bool secret = low.starts_with("-passwd=") || low.starts_with("--passwd=") || (afterSecret && !option);
        if (!password.empty() && !token.empty()) {
            // The value may come whole, after "=", with quotes, or split over several tokens.
            const std::string bare = withoutQuotes(token);
            // Containment is tried both ways: "-passwd=s3cret" contains the password, and a
            // fragment is contained in it. The match is by content alone, so with "s3cret" the 3
            // of "-appnumb 3" is blanked too; whatever still needs argv must read it before this
            // call.
            secret = secret || token.find(password) != std::string::npos ||
                     (!bare.empty() && password.find(bare) != std::string::npos);
        }
        // Only the token's own bytes are zeroed, in place, so the pointers and the neighbouring
        // arguments stay as they were. The bare flag is kept because it holds no value.
        if (secret && !flag) std::fill(argv[i], argv[i] + token.size(), '\0');
        // Stays set across several values in a row, until an option that is not itself secret ends
        // the run.
        if (flag || secret) afterSecret = true;
        else if (option) afterSecret = false;
    }
}

}  // namespace norvela::proxyengine
