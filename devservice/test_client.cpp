// The signing here is written out again on purpose: it checks the service against the rule,
// not against its own code.
#include "devservice/test_client.h"

#include "common/build_config.h"
#include "common/md5.h"

#include <chrono>

namespace norvela::devservice::testing {
namespace {

// Encodes byte by byte, so a multi-byte UTF-8 character becomes several %XX groups. Letters,
// digits, "-", "_", "." and "~" pass unchanged, and a space becomes %20, not "+".
std::string encodeComponent(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: bytes from 0x80 up stay positive, so c >> 4 remains an index from
    // 0 to 15.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half first, then low half: "&" is 0x26 and gives "%26".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

// Keeps the fields in the given order, repeated keys included. An empty value still yields "key=",
// and an empty list gives an empty body.
std::string formEncode(const FormFields& fields) {
    std::string body;
    for (const auto& f : fields) {
        if (!body.empty()) body += '&';
        body += encodeComponent(f.key) + "=" + encodeComponent(f.value);
    }
    return body;
}

// The salt is copied into a public member, so a test can change it and send a signature made with
// another salt.
TestClient::TestClient(int port, std::string device) : salt(build::kSigningSalt), deviceId(std::move(device)), m_port(port) {}

httplib::Headers TestClient::signedHeaders(std::int64_t clockSkew) const {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Made once and used in both the digest and the header, which must carry the same second. A
    // skew of -600 gives a stamp ten minutes old.
    const std::string stamp = std::to_string(now + clockSkew);
    // Digest order: the names sorted by their bytes, empty values left out.
    std::string text = "tl-auth-name=pmrwdx&tl-language=cn&tl-oem=tovasker&tl-platform=pc";
    if (!sessionId.empty()) text += "&tl-session-id=" + sessionId;
    text += "&tl-timestamp=" + stamp;
    if (!userId.empty()) text += "&tl-uid=" + userId;
    text += "&tl-union-id=" + deviceId;
    if (!userName.empty()) text += "&tl-username=" + userName;
    text += "&tl-version=28";
    // The salt follows the version directly, with no "&" or name, and is never sent as a header.
    text += salt;
    httplib::Headers headers = {
        {"tl-auth-name", "pmrwdx"}, {"tl-platform", "pc"},    {"tl-version", "28"},  {"tl-union-id", deviceId},
        {"tl-oem", "tovasker"},     {"tl-timestamp", stamp}, {"tl-language", "cn"}, {"tl-sign", md5Hex(text)},
    };
    // The three conditions repeat those of the digest text, so a header is sent exactly when its
    // value was signed.
    if (!sessionId.empty()) headers.emplace("tl-session-id", sessionId);
    if (!userId.empty()) headers.emplace("tl-uid", userId);
    if (!userName.empty()) headers.emplace("tl-username", userName);
    // The cookie travels outside the signature.
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    return headers;
}

// Without an answer the reply keeps status 0 and null JSON, and the stored cookie stays as it was.
Reply TestClient::finish(const httplib::Result& result) {
    Reply reply;
    if (!result) return reply;
    reply.status = result->status;
    reply.body = result->body;
    const std::string setCookie = result->get_header_value("Set-Cookie");
    // Keeps the name and value without the attributes: "NVREG=abc; Path=/" becomes "NVREG=abc".
    // Without a ";" find returns npos and the whole text is kept.
    if (!setCookie.empty()) cookie = setCookie.substr(0, setCookie.find(';'));
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string error;
    // A failed parse may leave a partly filled value; resetting it to null makes ret() answer -1.
    if (!reader->parse(reply.body.data(), reply.body.data() + reply.body.size(), &reply.json, &error))
        reply.json = Json::Value();
    return reply;
}

// Sends the headers exactly as given, so a caller can change or drop one after signing.
Reply TestClient::postWithHeaders(const std::string& path, const httplib::Headers& headers, const std::string& body,
                                  const std::string& contentType) {
    httplib::Client client("127.0.0.1", m_port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return finish(client.Post(path.c_str(), headers, body, contentType.c_str()));
}

Reply TestClient::post(const std::string& path, const FormFields& fields) {
    return postWithHeaders(path, signedHeaders(), formEncode(fields));
}

Reply TestClient::get(const std::string& path, bool signedRequest) {
    httplib::Client client("127.0.0.1", m_port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    // An unsigned request carries no headers from this client, so the cookie is left out too.
    Reply reply = finish(client.Get(path.c_str(), signedRequest ? signedHeaders() : httplib::Headers{}));
    if (reply.body.rfind("\x89PNG", 0) == 0) lastPng = reply.body;
    return reply;
}

// Any method other than PUT or DELETE goes out as GET.
Reply TestClient::request(const std::string& method, const std::string& path) {
    httplib::Client client("127.0.0.1", m_port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    if (method == "PUT") return finish(client.Put(path.c_str(), signedHeaders(), "", "text/plain"));
    if (method == "DELETE") return finish(client.Delete(path.c_str(), signedHeaders()));
    return finish(client.Get(path.c_str(), signedHeaders()));
}

Reply TestClient::signIn(const std::string& username, const std::string& password) {
    // Must come before the post, or the sign-in would be signed with the previous session's
    // values. A failed sign-in therefore leaves no session.
    forgetSession();
    Reply reply = post("/hang/login/index", {{"version", "28"}, {"platform", "pc"}, {"username", username}, {"password", password}});
    // ret() is tested first: it is 0 only for a JSON object, which makes the lookups by name
    // valid.
    if (reply.ret() == 0 && reply.json["code"].asInt() == 1) {
        sessionId = reply.json["ret_data"]["session_id"].asString();
        userId = reply.json["ret_data"]["info"]["id"].asString();
        userName = reply.json["ret_data"]["info"]["username"].asString();
    }
    return reply;
}

// The cookie, device id and salt stay, so the next request still comes from the same device.
void TestClient::forgetSession() {
    sessionId.clear();
    userId.clear();
    userName.clear();
}

}  // namespace norvela::devservice::testing
