#include "engine/engine_protocol.h"

#include "common/text_codec.h"
#include "engine/json_util.h"

#include <gtest/gtest.h>

namespace norvela {
namespace {

TEST(EngineProtocol, ProcessQueryIsTheExactTenBytes) {
    EXPECT_EQ(queryProcessesText(), "{\"code\":5}");
    EXPECT_EQ(queryProcessesText().size(), 10u);
}

TEST(EngineProtocol, CommandsAreStyledWriterText) {
    EXPECT_EQ(commandText(7, "game.exe"), "{\n   \"code\" : 7,\n   \"codestr\" : \"game.exe\"\n}\n");
    EXPECT_EQ(commandText(2, "a b\"c"), "{\n   \"code\" : 2,\n   \"codestr\" : \"a b\\\"c\"\n}\n");
}

TEST(EngineProtocol, LineRemovalHasNoTrailingNewline) {
    const std::string text = removeLineText("1.2.3.4");
    EXPECT_EQ(text, "{\n   \"code\" : 8,\n   \"codestr\" : \"1.2.3.4\"\n}");
    EXPECT_EQ(text.back(), '}');
}

TEST(EngineProtocol, LineBatchCarriesIpPortCityIspInUtf8) {
    LineInfo a;
    a.ip = "10.0.0.1";
    a.port = "1080";
    a.city = utf8ToAnsi("杭州");
    a.isp = utf8ToAnsi("电信");
    a.region = "not sent";
    const std::string text = addLinesText({&a, &a});
    EXPECT_EQ(text.back(), '\n');
    const auto outer = json::parse(text);
    ASSERT_TRUE(outer);
    EXPECT_EQ((*outer)["code"].asInt(), 6);
    const auto inner = json::parse((*outer)["codestr"].asString());
    ASSERT_TRUE(inner && inner->isArray());
    ASSERT_EQ(inner->size(), 2u);
    const Json::Value& first = (*inner)[0];
    EXPECT_EQ(first.getMemberNames(), (std::vector<std::string>{"city", "ip", "isp", "port"}));
    EXPECT_EQ(first["ip"].asString(), "10.0.0.1");
    EXPECT_EQ(first["port"].asString(), "1080");
    EXPECT_EQ(first["city"].asString(), "杭州");
    EXPECT_EQ(first["isp"].asString(), "电信");
}

struct DatagramCase {
    const char* label;
    std::string bytes;
    DatagramError expected;
};

class EngineDatagramTest : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(EngineDatagramTest, IsAcceptedOrDroppedWithItsReason) {
    DatagramError error = DatagramError::None;
    const auto message = parseEngineDatagram(GetParam().bytes, &error);
    EXPECT_EQ(error, GetParam().expected);
    EXPECT_EQ(message.has_value(), GetParam().expected == DatagramError::None);
    if (message) {
        EXPECT_TRUE(message->value.isObject());
    }
}

std::string padded(std::size_t size) {
    std::string text = R"({"state":3,"pad":")";
    text.append(size - text.size() - 2, 'x');
    text += "\"}";
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineDatagramTest,
    ::testing::Values(DatagramCase{"state", R"({"state":2})", DatagramError::None},
                      DatagramCase{"nostate", R"({"other":1})", DatagramError::None},
                      DatagramCase{"utf8", R"({"state":7,"msg":"三"})", DatagramError::None},
                      DatagramCase{"exactly1500", padded(1500), DatagramError::None},
                      DatagramCase{"over1500", padded(1501), DatagramError::TooLong},
                      DatagramCase{"empty", "", DatagramError::Empty},
                      DatagramCase{"truncated", R"({"state":2)", DatagramError::NotJson},
                      DatagramCase{"garbage", "\xff\xfe\x00zz", DatagramError::NotJson},
                      DatagramCase{"array", "[1,2]", DatagramError::NotObject},
                      DatagramCase{"number", "2", DatagramError::NotObject},
                      DatagramCase{"verdict", "true", DatagramError::NotObject}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(EngineProtocol, LeadingNumber) {
    const std::pair<const char*, int> cases[] = {{"3", 3},   {"12abc", 12}, {"abc", 0},
                                                 {"", 0},    {"-5", 0},     {" 7", 0},
                                                 {"0009", 9}, {"99999999999999999999", 1000000000}};
    for (const auto& [text, value] : cases) EXPECT_EQ(leadingNumber(text), value) << text;
}

TEST(JsonUtil, ConversionsNeverThrow) {
    EXPECT_EQ(json::toInt(Json::Value(5)), 5);
    EXPECT_EQ(json::toInt(Json::Value("5")), 0);
    EXPECT_EQ(json::toInt(Json::Value()), 0);
    EXPECT_EQ(json::toInt(Json::Value(1e300)), 2147483647);
    EXPECT_EQ(json::toInt(Json::Value(Json::UInt64(1) << 63)), 2147483647);
    EXPECT_EQ(json::toUInt(Json::Value(-4)), 0u);
    EXPECT_EQ(json::toUInt(Json::Value(4000000000u)), 4000000000u);
    EXPECT_EQ(json::toText(Json::Value(12)), "12");
    EXPECT_EQ(json::toText(Json::Value()), "");
    EXPECT_EQ(json::toText(Json::Value(Json::arrayValue)), "");
    EXPECT_TRUE(json::member(Json::Value(3), "x").isNull());
    EXPECT_TRUE(json::isUtf8("北京"));
    EXPECT_FALSE(json::isUtf8(utf8ToAnsi("北京")));
    EXPECT_FALSE(json::isUtf8("\xe5\x8c"));
    EXPECT_EQ(json::storedNameToAnsi("北京"), utf8ToAnsi("北京"));
    EXPECT_EQ(json::storedNameToAnsi(utf8ToAnsi("北京")), utf8ToAnsi("北京"));
}

}  // namespace
}  // namespace norvela
