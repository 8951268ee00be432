// Data files are read once at start; replies that never change are serialised once too.
#include "devservice/service_data.h"

#include "common/update_signature.h"

#include "devservice/sha256.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace norvela::devservice {
namespace {

namespace fs = std::filesystem;

// Loads everything the service hands out into memory: JSON replies, web pages, static files and
// the update package with its signature. The load step comes first and fills all of it; the two
// override steps then swap the package or the signing key and sign again. The signature depends on
// the version, size, digest and seed held in the object, so each path that changes one of them
// ends in the signing step. Failures return false and write a message through the error pointer,
// which must not be null.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool parseJson(const std::string& text, Json::Value* out, std::string* error) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), out, error);
}

std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// Adds up the innermost arrays, province by province and city by city: two cities with 3 and 2
// entries count as 5.
int countLines(const Json::Value& reply) {
    int lines = 0;
    for (const auto& province : reply["ret_data"])
        for (const auto& city : province["data"]) lines += static_cast<int>(city["data"].size());
    return lines;
}

}  // namespace

std::string fillTemplate(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        const std::string key = "{" + name + "}";
        // The search resumes after the inserted value, so a value that contains its own key can't
        // loop forever. With base set to "B", "{base}/x {base}/y" becomes "B/x B/y". Names later
        // in map order do see text inserted by earlier ones.
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// Meant for one call per object: notices, plans and accounts are appended, not replaced. On
// failure, whatever was read before the failing file stays in place.
bool ServiceData::load(const std::string& folder, const std::string& baseUrl, std::string* error) {
    const fs::path dir(folder);
    const std::map<std::string, std::string> base = {{"base", baseUrl}};
    auto loadJson = [&](const char* name, Json::Value* out) {
        auto text = readFile(dir / name);
        if (!text) {
            *error = std::string("cannot read ") + (dir / name).string();
            return false;
        }
        std::string parseError;
        // Placeholders are filled in the raw text before parsing, so the base URL must be valid as
        // it stands inside a JSON string.
        if (!parseJson(fillTemplate(*text, base), out, &parseError)) {
            *error = std::string(name) + " is not valid JSON: " + parseError;
            return false;
        }
        return true;
    };

    // The position in this list is the index into both lineCounts and lineReplies.
    const char* lineFiles[3] = {"online.json", "online2.json", "online3.json"};
    for (int kind = 0; kind < 3; ++kind) {
        Json::Value reply;
        if (!loadJson(lineFiles[kind], &reply)) return false;
        lineCounts[kind] = countLines(reply);
        lineReplies[kind] = compact(reply);
    }
    Json::Value catalogue;
    if (!loadJson("yx_exe.json", &catalogue)) return false;
    catalogueReply = compact(catalogue);
    if (!loadJson("initial.json", &initialReply)) return false;

    Json::Value adverts;
    if (!loadJson("adverts.json", &adverts)) return false;
    advertReply = Json::Value(Json::objectValue);
    advertReply["ret"] = 0;
    advertReply["msg"] = "";
    // Created as an array up front so that an empty advert list is sent as [] and not as null.
    advertReply["ret_data"] = Json::Value(Json::arrayValue);
    for (const auto& ad : adverts) {
        Json::Value item;
        item["url"] = ad["url"].asString();
        item["img_url"] = baseUrl + "/static/" + ad["img"].asString();
        advertReply["ret_data"].append(item);
    }

    Json::Value notices;
    if (!loadJson("notices.json", &notices)) return false;
    // The local JSON value hides the member of the same name, hence this->.
    for (const auto& n : notices)
        this->notices.push_back({n["id"].asInt64(), n["title"].asString(), n["content"].asString(), n["create_time"].asString()});

    Json::Value plans;
    if (!loadJson("pay_plans.json", &plans)) return false;
    for (const auto& p : plans)
        payPlans.push_back({p["id"].asString(), p["name"].asString(), p["days"].asInt64(), p["price"].asString()});

    Json::Value accounts;
    if (!loadJson("demo_accounts.json", &accounts)) return false;
    for (const auto& a : accounts) {
        DemoAccountSpec spec;
        spec.username = a["username"].asString();
        spec.password = a["password"].asString();
        // A missing or null offset leaves vipOffset at the default of the spec.
        if (a.isMember("vip_offset") && !a["vip_offset"].isNull()) spec.vipOffset = a["vip_offset"].asInt64();
        spec.purchased = a.get("num", 1).asInt();
        spec.note = a["note"].asString();
        if (spec.username.empty() || spec.password.empty()) {
            *error = "demo_accounts.json: every account needs a username and a password";
            return false;
        }
        demoAccounts.push_back(std::move(spec));
    }

    std::error_code ec;
    // With the error_code overload, a folder that can't be opened gives no entries and sets ec
    // instead of throwing; ec is examined after the loop.
    for (const auto& entry : fs::directory_iterator(dir / "pages", ec)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
        // Pages are keyed without the extension, so "help.html" is stored as "help". A file that
        // can't be read is left out.
        if (auto text = readFile(entry.path())) pages[entry.path().stem().string()] = fillTemplate(*text, base);
    }
    if (ec || pages.empty()) {
        *error = "no web pages in " + (dir / "pages").string();
        return false;
    }
    // Static files keep their full name as key and their bytes unchanged, with no placeholders
    // filled. Unlike the pages, an empty folder is accepted.
    for (const auto& entry : fs::directory_iterator(dir / "static", ec)) {
        if (!entry.is_regular_file()) continue;
        if (auto bytes = readFile(entry.path())) staticFiles[entry.path().filename().string()] = std::move(*bytes);
    }
    if (ec) {
        *error = "cannot list " + (dir / "static").string();
        return false;
    }

    Json::Value package;
    if (!loadJson("update.json", &package)) return false;
    packageName = package["file"].asString();
    packageVersion = package["version"].asString();
    auto bytes = readFile(dir / "download" / packageName);
    // An empty name would make the path the download folder itself, so it is refused separately
    // from a failed read.
    if (packageName.empty() || !bytes) {
        *error = "update.json names a package that is not in " + (dir / "download").string();
        return false;
    }
    packageBytes = std::move(*bytes);
    packageSha256 = sha256Hex(packageBytes);
    // Development only: the key that matches the default public key of development builds.
    Json::Value key;
    if (!loadJson("update-signing-key.dev.json", &key)) return false;
    updateSigningSeed = key["seed"].asString();
    return signPackage(error);
}

// Takes the file path as given, not relative to the data folder. Both checks come before the first
// assignment, so an unreadable file or an empty version leaves the earlier package in place.
bool ServiceData::usePackage(const std::string& file, const std::string& version, std::string* error) {
    auto bytes = readFile(file);
    if (!bytes || version.empty()) {
        *error = "cannot read the update package " + file;
        return false;
    }
    packageName = fs::path(file).filename().string();
    packageVersion = version;
    packageBytes = std::move(*bytes);
    packageSha256 = sha256Hex(packageBytes);
    return signPackage(error);
}

// Signs the package currently held, so one must be loaded beforehand. The key file is parsed as it
// is, without filling placeholders.
bool ServiceData::useSigningKey(const std::string& file, std::string* error) {
    auto text = readFile(file);
    Json::Value key;
    Json::CharReaderBuilder builder;
    std::string parseError;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The order of the tests matters: text is dereferenced only if the file was read, and "seed"
    // is looked up only on an object, since jsoncpp rejects that lookup on other kinds of value.
    if (!text || !reader->parse(text->data(), text->data() + text->size(), &key, &parseError) || !key.isObject() ||
        !key["seed"].isString()) {
        *error = "cannot read the signing key " + file;
        return false;
    }
    updateSigningSeed = key["seed"].asString();
    return signPackage(error);
}

// The signed text carries the package's digest and size rather than its bytes, so packageSha256
// must already match packageBytes. An empty signature is taken as an unusable seed; by then the
// previous signature has been overwritten.
bool ServiceData::signPackage(std::string* error) {
    packageSignature = signUpdateText(updateSignedText(packageVersion, packageBytes.size(), packageSha256),
                                      updateSigningSeed);
    if (packageSignature.empty()) {
        *error = "the update signing key holds no usable \"seed\" (64 hex digits)";
        return false;
    }
    return true;
}

}  // namespace norvela::devservice
