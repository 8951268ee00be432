// Reading the service's JSON replies without trusting them: a reply that does not parse,
// a missing member or a member of another type reads as null, 0 or "" and never throws.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvela {

// How the text members of a reply are encoded: replies straight from the transport are
// UTF-8; results of the request worker were already converted to the ANSI code page.
enum class ReplyEncoding { Utf8, Ansi };

// Parses a JSON text; nothing when it is empty, malformed or nested too deeply.
std::optional<Json::Value> parseJson(std::string_view text);

// The member of an object, or a null value when v is not an object or lacks it.
const Json::Value& memberOf(const Json::Value& v, const char* name);
// A text member converted to the ANSI code page (from UTF-8 when encoding says so);
// numbers and booleans as their decimal text; "" for null, arrays and objects.
std::string textOf(const Json::Value& v, ReplyEncoding encoding = ReplyEncoding::Utf8);
// A number member; a text is read as its leading decimal digits (with an optional
// sign), 0 when it has none; 0 for anything else.
std::int64_t numberOf(const Json::Value& v);
// Elements of an array member as texts; a single text reads as a list of one.
std::vector<std::string> textListOf(const Json::Value& v, ReplyEncoding encoding = ReplyEncoding::Utf8);

// The reply envelope every endpoint uses.
struct ApiResponse {
    Json::Value ret;      // number or text; 0 / "0" is success
    Json::Value code;     // number or text, meaning depends on the endpoint
    std::string msg;      // ANSI code page
    Json::Value retData;  // the payload
    Json::Value root;     // the whole reply
    ReplyEncoding encoding = ReplyEncoding::Utf8;

    bool succeeded() const;
    std::int64_t retNumber() const { return numberOf(ret); }
    std::int64_t codeNumber() const { return numberOf(code); }
    std::string codeText() const { return textOf(code, encoding); }
    // A text member of ret_data, converted.
    std::string dataText(const char* name) const { return textOf(memberOf(retData, name), encoding); }
};

// Nothing when the reply is empty, does not parse or is not a JSON object.
std::optional<ApiResponse> parseApiResponse(std::string_view reply, ReplyEncoding encoding = ReplyEncoding::Utf8);

}  // namespace norvela
