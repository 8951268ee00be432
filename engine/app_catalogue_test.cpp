/*
 * Exercises the catalogue from parsing to engine commands and the selection file, without the real
 * service or engine. Replies come from a fixed text or small lambdas, a loopback UDP socket stands
 * in for the engine, and files go into a temporary directory. The loading and choosing tests work
 * on the ClientState singleton, so the fixture empties its catalogue, chosen map and saved text
 * before and after each test.
 */
#include "engine/app_catalogue.h"

#include "common/scramble.h"
#include "common/text_codec.h"
#include "engine/engine_channel.h"
#include "engine/engine_protocol.h"
#include "engine/json_util.h"
#include "engine/test_support.h"
#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace norvela {
namespace {

// Each oddity tests one rule: a name in two groups, a bare 7 among the programs, a text "type", a
// "true_name" that is no array, a mixed "exe_name", and a group that is an object.
const char* kCatalogue = R"({"ret":0,"ret_data":{
  "热门":[{"name":"英雄","type":1,"true_name":["hero.exe"],"exe_name":["hero.exe","herolauncher.exe"]}],
  "B group":[{"name":"英雄","type":1,"true_name":["other.exe"],"exe_name":["other.exe"]},
             {"name":"Emu","type":2,"true_name":["emu.exe"],"exe_name":["emu.exe"]},
             7, {"name":"Odd","type":"3","true_name":"x","exe_name":[1,"ok.exe"]}],
  "C group":{"not":"an array"}}})";

class AppCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        ClientState& s = ClientState::instance();
        s.appCatalogue.clear();
        s.chosenApps.clear();
        s.chosenAppNames.clear();
    }
};

TEST_F(AppCatalogueTest, RepeatedNameKeepsTheEntryOfTheFirstGroupInByteOrder) {
    const auto catalogue = parseAppCatalogue(kCatalogue);
    ASSERT_TRUE(catalogue);
    // The three are 英雄, Emu and Odd, all from "B group": the 7 and "C group" are skipped, and the
    // second 英雄 is dropped.
    ASSERT_EQ(catalogue->size(), 3u);
    const AppEntry& hero = catalogue->at(utf8ToAnsi("英雄"));
    // "B" is byte 0x42 while 热 starts with 0xE7 in UTF-8, so "B group" is read first although it
    // comes later in the text.
    EXPECT_EQ(hero.group, "B group");
    EXPECT_EQ(hero.exeNames, (std::vector<std::string>{"other.exe"}));
    const AppEntry& odd = catalogue->at("Odd");
    EXPECT_EQ(odd.kind, 0) << "a text type is no number";
    EXPECT_TRUE(odd.trueNames.empty());
    EXPECT_EQ(odd.exeNames, (std::vector<std::string>{"ok.exe"}));
    EXPECT_TRUE(odd.visible);
}

TEST_F(AppCatalogueTest, RefusedOrUnreadableReplies) {
    bool refused = false;
    EXPECT_FALSE(parseAppCatalogue(R"({"ret":1,"ret_data":{}})", &refused));
    EXPECT_TRUE(refused);
    // The flag is still true from the refusal above, so these calls also prove that parsing clears
    // it.
    for (const char* reply : {"", "<html>", "[1]", R"({"ret":0)"}) {
        EXPECT_FALSE(parseAppCatalogue(reply, &refused)) << reply;
        EXPECT_FALSE(refused) << reply;
    }
    // An array in place of the object gives an empty catalogue, which is different from no
    // catalogue.
    const auto empty = parseAppCatalogue(R"({"ret":0,"ret_data":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(AppCatalogueTest, LoadRetriesEmptyRepliesAndRestoresTheSavedChoice) {
    ClientState& s = ClientState::instance();
    // Of the four elements two survive: "gone" is not in the catalogue and 3 is not a string.
    s.chosenAppNames = R"(["Emu","gone",3,"英雄"])";
    int calls = 0;
    // Calls 1 and 2 return nothing and call 3 the catalogue, so the last of the three attempts is
    // used.
    EXPECT_TRUE(loadAppCatalogue([&] { return ++calls < 3 ? std::string() : std::string(kCatalogue); }));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(s.appCatalogue.size(), 3u);
    ASSERT_EQ(s.chosenApps.size(), 2u);
    EXPECT_TRUE(s.chosenApps.count("Emu"));
    EXPECT_TRUE(s.chosenApps.count(utf8ToAnsi("英雄")));
}

TEST_F(AppCatalogueTest, LoadStopsOnRefusalAndToleratesGarbage) {
    ClientState& s = ClientState::instance();
    EXPECT_FALSE(loadAppCatalogue([] { return std::string(R"({"ret":2})"); }));
    s.chosenAppNames = "{not an array";
    // Three empty replies are no refusal, so the load still returns true, and the broken choice
    // text restores nothing.
    EXPECT_TRUE(loadAppCatalogue([] { return std::string(); }));
    EXPECT_TRUE(s.appCatalogue.empty());
    EXPECT_TRUE(s.chosenApps.empty());
}

// Runs a real channel with its sender thread and reads what arrives at the socket, so both the
// commands and their order are checked.
TEST_F(AppCatalogueTest, ChoosingTellsTheEngineExeNamesThenTrueNamesAndDroppingOnlyExeNames) {
    platform::UdpSocket engine;
    ASSERT_TRUE(engine.bindLoopback(0));
    // Long enough for a slow machine, yet a missing datagram ends the wait instead of hanging the
    // test.
    engine.setReceiveTimeout(10000);
    EngineChannelConfig config;
    // Port 0 lets the system pick a free one, so a client already running does not get in the way.
    config.clientPort = 0;
    config.enginePort = engine.localPort();
    // Without a sink the channel would post its events to the window's queue.
    config.eventSink = [](EngineEvent) {};
    EngineChannel channel(std::move(config));
    channel.start();
    EngineMessage ready;
    // The sender drops datagrams until state 2 marks the engine ready. That state also sends the
    // committed lines, so the expected list below relies on there being none.
    ready.value["state"] = 2;
    channel.handleStateMessage(ready);

    ClientState::instance().appCatalogue = *parseAppCatalogue(kCatalogue);
    const std::string hero = utf8ToAnsi("英雄");
    // The parsed entry holds only "other.exe"; two executable names are needed to show their
    // order.
    ClientState::instance().appCatalogue[hero].exeNames = {"hero.exe", "herolauncher.exe"};
    ClientState::instance().appCatalogue[hero].trueNames = {"hero.exe"};
    EXPECT_TRUE(addChosenApp(hero, channel));
    // This call, the unknown name and the second removal must send nothing, which the exact
    // comparison below confirms.
    EXPECT_FALSE(addChosenApp(hero, channel)) << "already chosen";
    EXPECT_FALSE(addChosenApp("unknown", channel));
    EXPECT_TRUE(removeChosenApp(hero, channel));
    EXPECT_FALSE(removeChosenApp(hero, channel));

    std::vector<std::string> got;
    std::string buf(4096, '\0');
    // Five commands are due: two adds and one registration from choosing, then two removals from
    // dropping.
    while (got.size() < 5) {
        const int n = engine.receiveFrom(buf.data(), buf.size());
        if (n <= 0) break;
        got.emplace_back(buf.data(), n);
    }
    // Looks for a sixth datagram, which would spoil the comparison. The wait is short because
    // normally none comes.
    engine.setReceiveTimeout(200);
    if (const int n = engine.receiveFrom(buf.data(), buf.size()); n > 0) got.emplace_back(buf.data(), n);
    EXPECT_EQ(got, (std::vector<std::string>{commandText(2, "hero.exe"), commandText(2, "herolauncher.exe"),
                                             commandText(7, "hero.exe"), commandText(3, "hero.exe"),
                                             commandText(3, "herolauncher.exe")}));
    EXPECT_TRUE(ClientState::instance().chosenApps.empty());
    // Joins the channel's threads while the engine socket still exists.
    channel.shutdown();
}

TEST_F(AppCatalogueTest, SelectionFileRoundTrip) {
    test::TempDir dir;
    const std::string path = dir.file("brevornproxy.txt");
    const auto catalogue = *parseAppCatalogue(kCatalogue);
    AppMap chosen{{"Emu", catalogue.at("Emu")}, {utf8ToAnsi("英雄"), catalogue.at(utf8ToAnsi("英雄"))}};
    ASSERT_TRUE(saveSelection(path, chosen));
    std::ifstream raw(path, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored.find("Emu"), std::string::npos) << "the file is scrambled";

    const std::string text = loadSelection(path);
    const auto names = json::parse(text);
    ASSERT_TRUE(names && names->isArray()) << text;
    AppMap restored;
    // Goes through the saved text and the catalogue, as a start of the program does, so the ANSI
    // to UTF-8 conversion and back is covered for 英雄.
    restoreChosenApps(text, catalogue, restored);
    EXPECT_EQ(restored.size(), 2u);

    // A read-only old file is replaced all the same.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    ASSERT_TRUE(saveSelection(path, {}));
    // An empty choice reads back as an array of size 0, not as empty text, which would not parse.
    EXPECT_EQ(json::parse(loadSelection(path))->size(), 0u);
}

TEST_F(AppCatalogueTest, MissingOrDamagedSelectionFileChoosesNothing) {
    test::TempDir dir;
    EXPECT_EQ(loadSelection(dir.file("none.txt")), "");
    {
        std::ofstream out(dir.file("bad.txt"));
        out << "garbage";
    }
    AppMap restored;
    // The text was never scrambled by saveSelection; whatever unscrambling makes of it, no program
    // may be chosen.
    restoreChosenApps(loadSelection(dir.file("bad.txt")), *parseAppCatalogue(kCatalogue), restored);
    EXPECT_TRUE(restored.empty());
}

}  // namespace
}  // namespace norvela
