// A small signing client for the development service's tests: builds the eleven "tl-" header
// lines the way the desktop client does, keeps the registration cookie, and parses replies.
#pragma once

#include "devservice/form_body.h"

#include <httplib.h>
#include <json/json.h>

#include <cstdint>
#include <string>

namespace norvela::devservice::testing {

struct Reply {
    int status = 0;  // 0: no answer
    std::string body;
    Json::Value json;  // null when the body is not JSON
    int ret() const { return json.isObject() && json.isMember("ret") ? json["ret"].asInt() : -1; }
    std::string msg() const { return json.isObject() ? json["msg"].asString() : std::string(); }
};

std::string formEncode(const FormFields& fields);

class TestClient {
public:
    explicit TestClient(int port, std::string deviceId = "0123456789abcdef0123456789abcdef");

    // The header lines of one request; `clockSkew` moves the timestamp.
    httplib::Headers signedHeaders(std::int64_t clockSkew = 0) const;

    Reply post(const std::string& path, const FormFields& fields = {});
    Reply postWithHeaders(const std::string& path, const httplib::Headers& headers, const std::string& body,
                          const std::string& contentType = "application/x-www-form-urlencoded");
    Reply get(const std::string& path, bool signedRequest = true);
    Reply request(const std::string& method, const std::string& path);

    // Signs in and keeps the session for the following requests; the reply either way.
    Reply signIn(const std::string& username, const std::string& password);
    void forgetSession();

    std::string sessionId;
    std::string userId;
    std::string userName;
    std::string cookie;    // "NVREG=..." once the service set one
    std::string salt;
    std::string deviceId;
    std::string lastPng;   // body of the last picture code

private:
    Reply finish(const httplib::Result& result);
    int m_port;
};

}  // namespace norvela::devservice::testing
