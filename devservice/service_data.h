// The content the development service hands out, loaded from its data folder: line lists,
// program catalogue, start-up configuration, notices, adverts, pay plans, demo accounts,
// web pages, pictures and the update package. "{base}" in a text becomes the service's base URL.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

namespace norvela::devservice {

struct DemoAccountSpec {
    std::string username;
    std::string password;
    std::optional<std::int64_t> vipOffset;  // nothing: never bought
    int purchased = 1;
    std::string note;  // what the account shows, for the start-up listing
};

struct Notice {
    std::int64_t id = 0;
    std::string title;
    std::string content;
    std::string createTime;
};

struct PayPlan {
    std::string id;
    std::string name;
    std::int64_t days = 0;
    std::string price;
};

struct ServiceData {
    std::string lineReplies[3];        // kinds 1 game, 2 time, 3 static: whole reply texts
    int lineCounts[3] = {0, 0, 0};     // lines per kind (start-up summary)
    std::string catalogueReply;        // "/hang/newpc/yx_exe"
    Json::Value initialReply;          // "/hang/newpc/initial"
    Json::Value advertReply;           // "/hang/newpc/advert"
    std::vector<Notice> notices;
    std::vector<PayPlan> payPlans;
    std::vector<DemoAccountSpec> demoAccounts;
    std::map<std::string, std::string> pages;        // name -> HTML template
    std::map<std::string, std::string> staticFiles;  // file name -> bytes
    std::string packageName;
    std::string packageBytes;
    std::string packageSha256;
    std::string packageVersion;
    std::string packageSignature;      // Ed25519 over the update's signed text, hex
    std::string updateSigningSeed;     // development key from "update-signing-key.dev.json"

    // Takes the named package file in place of the data folder's; false when unreadable.
    bool usePackage(const std::string& file, const std::string& version, std::string* error);
    // Signs with the "seed" of this key file from now on (and signs the offered package again).
    bool useSigningKey(const std::string& file, std::string* error);
    // Signs the package's version, size and SHA-256 with the development key.
    bool signPackage(std::string* error);

    // Reads every file; the error names the file that is missing or damaged.
    bool load(const std::string& folder, const std::string& baseUrl, std::string* error);
};

// Replaces every "{name}" of `values` in `text`.
std::string fillTemplate(std::string text, const std::map<std::string, std::string>& values);

}  // namespace norvela::devservice
