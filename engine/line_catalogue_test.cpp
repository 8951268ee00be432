/*
 * Checks the catalogue and the loading code around it on small reply texts built by the test
 * helpers. The fixture cases start from one loaded game-line tree, toggle entries and compare the
 * names and line ids that come out before and after a commit. Others write filter files into a
 * temporary folder and load them, partly with a second catalogue so that saving and reading check
 * each other. The loading cases replace the network by hooks that return fixed texts. Names and
 * ids are compared as ordered lists, so the expectations also pin down the order in which entries
 * join a selection.
 */
#include "engine/line_catalogue.h"
#include "engine/line_loading.h"

#include "app/debug_log.h"
#include "common/text_codec.h"
#include "engine/json_util.h"
#include "engine/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

namespace norvela {
namespace {

using Names = std::vector<std::string>;
using test::TestCity;
using test::TestProvince;

// P1 {C1: lines 1, 2; C2: line 3}, P2 {C3: line 4; C4: no line}, P3 {C5: line 5}
std::vector<TestProvince> sampleTree() {
    // C4 has no line, so cases can tell a pending city from one that contributes line rows. Each
    // address ends in its line's id, which lets a case check that it got the right line.
    return {{"P1", {{"C1", {{1, "10.0.0.1"}, {2, "10.0.0.2"}}}, {"C2", {{3, "10.0.0.3"}}}}},
            {"P2", {{"C3", {{4, "10.0.0.4"}}}, {"C4", {}}}},
            {"P3", {{"C5", {{5, "10.0.0.5"}}}}}};
}

// Dereferences without a check, so it is for texts known to be valid JSON; parse gives nothing for
// others.
Json::Value parsed(const std::string& text) { return *json::parse(text); }

Names rowNames(const std::vector<RegionRow>& rows) {
    Names out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
}

// Keeps the order, so one expectation covers both which lines are in force and how they are
// sorted.
std::vector<int> lineIds(const std::vector<LineInfo>& lines) {
    std::vector<int> out;
    for (const auto& l : lines) out.push_back(l.id);
    return out;
}

// Each case gets a catalogue of its own and not the process-wide instance, so no choice leaks from
// one case into the next.
class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No filter file has been read, so this load selects everything. It needs no current kind,
        // while the toggles and rows used by the cases do.
        catalogue.loadLineList(GameLines, parsed(test::lineListReply(sampleTree())));
        catalogue.setCurrentType(GameLines);
    }
    const std::string all = allEntryName();
    LineCatalogue catalogue;
};

// Empty saved sets let every entry through, yet the select-all rows start unticked: their flags
// are separate and a load does not set them.
TEST_F(CatalogueTest, WithoutSavedNamesEverythingIsChosenAndAllRowsUnchecked) {
    EXPECT_EQ(catalogue.committedProvinceNames(GameLines), (Names{"P1", "P2", "P3"}));
    EXPECT_EQ(catalogue.committedCityNames(GameLines), (Names{"C1", "C2", "C3", "C4", "C5"}));
    EXPECT_EQ(lineIds(catalogue.committedLines()), (std::vector<int>{1, 2, 3, 4, 5}));
    const auto rows = catalogue.provinceRows();
    EXPECT_EQ(rowNames(rows), (Names{all, "P1", "P2", "P3"}));
    EXPECT_TRUE(rows[0].isAll);
    EXPECT_FALSE(rows[0].checked);
    EXPECT_TRUE(rows[1].checked);
    EXPECT_FALSE(catalogue.cityRows()[0].checked);
    const auto lines = catalogue.lineRows();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].line.id, -1);
    EXPECT_FALSE(lines[0].checked);
    EXPECT_FALSE(catalogue.isModified());
}

// Without provinces the select-all rows are left out too, so the page gets empty lists and not a
// single row with nothing behind it.
TEST(LineCatalogue, EmptyListGivesNoRowsAtAll) {
    LineCatalogue catalogue;
    catalogue.loadLineList(GameLines, parsed(test::lineListReply({})));
    catalogue.setCurrentType(GameLines);
    EXPECT_TRUE(catalogue.provinceRows().empty());
    EXPECT_TRUE(catalogue.cityRows().empty());
    EXPECT_TRUE(catalogue.lineRows().empty());
    EXPECT_TRUE(catalogue.committedLines().empty());
}

// A load fills the tree without making its kind current. Until that happens the rows come back
// empty and a toggle returns nothing.
TEST(LineCatalogue, NothingWorksWithoutCurrentType) {
    LineCatalogue catalogue;
    catalogue.loadLineList(GameLines, parsed(test::lineListReply(sampleTree())));
    EXPECT_EQ(catalogue.currentType(), 0);
    EXPECT_TRUE(catalogue.provinceRows().empty());
    EXPECT_FALSE(catalogue.toggleProvince("P1", false));
    EXPECT_TRUE(catalogue.committedLines().empty());
    catalogue.setCurrentType(7);  // ignored
    EXPECT_EQ(catalogue.currentType(), 0);
}

TEST_F(CatalogueTest, ProvinceOffDropsItsCitiesAndCommitKeepsOnlyTheRest) {
    const auto row = catalogue.toggleProvince("P1", false);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name, "P1");
    EXPECT_FALSE(row->checked);
    EXPECT_TRUE(catalogue.isModified());
    EXPECT_EQ(catalogue.pendingProvinceNames(), (Names{"P2", "P3"}));
    EXPECT_EQ(catalogue.pendingCityNames(), (Names{"C3", "C4", "C5"}));
    // City rows are built from the pending provinces, so C1 and C2 are no longer offered, not
    // merely unticked.
    EXPECT_EQ(rowNames(catalogue.cityRows()), (Names{all, "C3", "C4", "C5"}));
    // Nothing is in force before the commit.
    EXPECT_EQ(lineIds(catalogue.committedLines()), (std::vector<int>{1, 2, 3, 4, 5}));
    catalogue.commit();
    EXPECT_FALSE(catalogue.isModified());
    EXPECT_EQ(lineIds(catalogue.committedLines()), (std::vector<int>{4, 5}));
    EXPECT_EQ(catalogue.committedProvinceNames(GameLines), (Names{"P2", "P3"}));
}

// Switching P1 off did not clear the flags of C1 and C2, so both return with it. They land at the
// end because entries are appended, not put back in their old place.
TEST_F(CatalogueTest, ProvinceBackOnBringsItsPendingCities) {
    catalogue.toggleProvince("P1", false);
    catalogue.toggleProvince("P1", true);
    EXPECT_EQ(catalogue.pendingProvinceNames(), (Names{"P2", "P3", "P1"}));
    EXPECT_EQ(catalogue.pendingCityNames(), (Names{"C3", "C4", "C5", "C1", "C2"}));
}

// A failed lookup returns nothing and touches no list, so the commit that follows still keeps all
// five lines.
TEST_F(CatalogueTest, UnknownNamesChangeNoFlag) {
    EXPECT_FALSE(catalogue.toggleProvince("nowhere", false));
    EXPECT_FALSE(catalogue.toggleCity("nowhere", false));
    EXPECT_FALSE(catalogue.toggleLine(999, false));
    catalogue.commit();
    EXPECT_EQ(lineIds(catalogue.committedLines()), (std::vector<int>{1, 2, 3, 4, 5}));
}

// C3 is in the tree, but P2 is off and toggleCity searches pending provinces only. The flag is set
// before that search, hence true even after a miss.
TEST_F(CatalogueTest, CityOfProvinceNotPendingIsNotFoundButSetsModified) {
    catalogue.toggleProvince("P2", false);
    catalogue.commit();
    // The commit has reset the flag, so the check below sees the effect of toggleCity alone.
    ASSERT_FALSE(catalogue.isModified());
    EXPECT_FALSE(catalogue.toggleCity("C3", false));
    EXPECT_TRUE(catalogue.isModified());
}

// C3 and C4 kept their flags when P2 went off, so the select-all brings them back with it, while
// C2 stays out because its own flag is off.
TEST_F(CatalogueTest, ProvinceAllOnListsEveryPendingCityOnce) {
    catalogue.toggleCity("C2", false);  // C2's flag off: not listed by the province "全部"
    catalogue.toggleProvince("P2", false);
    // Clears the modified flag left by the two toggles, so that the select-all call is checked on
    // its own.
    catalogue.commit();
    const auto row = catalogue.toggleProvince(all, true);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isAll);
    EXPECT_TRUE(row->checked);
    EXPECT_FALSE(catalogue.isModified()) << "the province 全部 path leaves modified alone";
    EXPECT_EQ(catalogue.pendingProvinceNames(), (Names{"P1", "P2", "P3"}));
    EXPECT_EQ(catalogue.pendingCityNames(), (Names{"C1", "C3", "C4", "C5"}));
    EXPECT_TRUE(catalogue.provinceRows()[0].checked);
}

// City and line rows come from the pending lists and vanish with them. The province rows come from
// the tree itself, so they remain, all unticked.
TEST_F(CatalogueTest, ProvinceAllOffEmptiesBothPendingLists) {
    catalogue.toggleProvince(all, false);
    EXPECT_TRUE(catalogue.pendingProvinceNames().empty());
    EXPECT_TRUE(catalogue.pendingCityNames().empty());
    EXPECT_TRUE(catalogue.cityRows().empty());
    EXPECT_TRUE(catalogue.lineRows().empty());
    for (const auto& r : catalogue.provinceRows()) EXPECT_FALSE(r.checked) << r.name;
}

// P3 is off, so C5 is out of reach of both calls: the first clears C1 to C4 and the second brings
// back exactly those.
TEST_F(CatalogueTest, CityAllFollowsPendingProvinces) {
    catalogue.toggleProvince("P3", false);
    const auto off = catalogue.toggleCity(all, false);
    ASSERT_TRUE(off && off->isAll);
    EXPECT_TRUE(catalogue.pendingCityNames().empty());
    // The cities are still offered, because their provinces are pending; only the ticks are gone.
    for (const auto& r : catalogue.cityRows()) EXPECT_FALSE(r.checked) << r.name;
    const auto on = catalogue.toggleCity(all, true);
    ASSERT_TRUE(on && on->checked);
    EXPECT_EQ(catalogue.pendingCityNames(), (Names{"C1", "C2", "C3", "C4"}));
    EXPECT_TRUE(catalogue.isModified());
}

TEST_F(CatalogueTest, LineAllAndSingleLines) {
    catalogue.toggleProvince("P2", false);
    catalogue.toggleProvince("P3", false);
    const auto allOff = catalogue.toggleLine(-1, false);
    ASSERT_TRUE(allOff && allOff->isAll);
    const auto one = catalogue.toggleLine(2, true);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->line.ip, "10.0.0.2");
    EXPECT_FALSE(catalogue.toggleLine(4, true)) << "line 4 is in a city that is not pending";
    catalogue.commit();
    EXPECT_EQ(lineIds(catalogue.committedLines()), (std::vector<int>{2}));
}

// With no pending city both forms are stopped, the select-all id -1 as well as the id of a line
// that exists.
TEST_F(CatalogueTest, LineToggleWithoutPendingCityGivesNothing) {
    catalogue.toggleProvince(all, false);
    EXPECT_FALSE(catalogue.toggleLine(-1, true));
    EXPECT_FALSE(catalogue.toggleLine(1, true));
}

// Changes a province and a single line, because revert has to restore the lists and the flags at
// each level.
TEST_F(CatalogueTest, RevertRestoresCommittedChoice) {
    catalogue.toggleProvince("P1", false);
    // C5 is still pending, so this toggle does take effect and gives the revert a line flag to
    // restore.
    catalogue.toggleLine(5, false);
    catalogue.revert();
    EXPECT_FALSE(catalogue.isModified());
    EXPECT_EQ(catalogue.pendingProvinceNames(), (Names{"P1", "P2", "P3"}));
    EXPECT_EQ(catalogue.pendingCityNames(), (Names{"C1", "C2", "C3", "C4", "C5"}));
    for (const auto& r : catalogue.lineRows()) {
        // The select-all row has a flag of its own, which is false here and not part of what
        // revert restores.
        if (!r.isAll) {
            EXPECT_TRUE(r.checked) << r.line.id;
        }
    }
}

// revert works on the current tree and the select-all entries lie outside it, so the tick set here
// stays.
TEST_F(CatalogueTest, RevertKeepsAllEntryFlags) {
    catalogue.toggleProvince(all, true);
    catalogue.revert();
    EXPECT_TRUE(catalogue.allProvincesRow().checked);
}

TEST_F(CatalogueTest, CommitLeavesLinesOfDroppedCitiesUncommitted) {
    catalogue.toggleCity("C1", false);
    catalogue.commit();
    EXPECT_EQ(lineIds(catalogue.committedLines()), (std::vector<int>{3, 4, 5}));
    // Back on without a reload: its lines come back with their pending flags.
    catalogue.toggleCity("C1", true);
    catalogue.commit();
    // C1 was appended behind C5, so its lines now come last.
    EXPECT_EQ(lineIds(catalogue.committedLines()), (std::vector<int>{3, 4, 5, 1, 2}));
}

TEST_F(CatalogueTest, AllLinesRowStandsBeforeFirstPendingCityWithLines) {
    catalogue.toggleProvince(all, false);
    catalogue.toggleProvince("P2", true);  // C3 (line 4), C4 (no line)
    catalogue.toggleCity("C3", false);
    auto rows = catalogue.lineRows();
    EXPECT_TRUE(rows.empty()) << "a pending city without lines gives no rows";
    catalogue.toggleProvince("P3", true);
    rows = catalogue.lineRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].isAll);
    EXPECT_EQ(rows[1].line.id, 5);
}

TEST(LineCatalogue, SavedNamesChooseTheirEntriesAtEveryLevel) {
    test::TempDir dir;
    {
        // The inner scope closes the stream, so the text is in the file before it is read back.
        std::ofstream out(dir.file("sp.bi"));
        out << R"({"gprovince":["P2"],"gcity":["C1","C5"],"tprovince":["gone"],"tcity":[]})";
    }
    LineCatalogue catalogue;
    // Read before the lists, since each load applies the saved names it finds at that moment.
    catalogue.loadSavedFilter(dir.file("sp.bi"));
    catalogue.loadLineList(GameLines, parsed(test::lineListReply(sampleTree())));
    catalogue.loadLineList(TimeLines, parsed(test::lineListReply(sampleTree())));
    EXPECT_EQ(catalogue.committedProvinceNames(GameLines), (Names{"P2"}));
    // A city counts whether or not its province is chosen.
    EXPECT_EQ(catalogue.committedCityNames(GameLines), (Names{"C1", "C5"}));
    catalogue.setCurrentType(GameLines);
    EXPECT_EQ(lineIds(catalogue.committedLines()), (std::vector<int>{1, 2, 5}));
    // No saved name occurs: nothing at that level.
    EXPECT_TRUE(catalogue.committedProvinceNames(TimeLines).empty());
    EXPECT_EQ(catalogue.committedCityNames(TimeLines).size(), 5u);
}

// Writes a choice with one catalogue and reads it with another. The Chinese names have to pass
// both conversions, to UTF-8 when saving and back when loading; plain ASCII would not show a
// missing one.
TEST(LineCatalogue, FilterFileRoundTrip) {
    test::TempDir dir;
    const std::string beijing = utf8ToAnsi("北京");
    const std::string chaoyang = utf8ToAnsi("朝阳");
    const std::vector<TestProvince> tree{{"北京", {{"朝阳", {{1, "1.1.1.1"}}}, {"海淀", {{2, "1.1.1.2"}}}}},
                                         {"P2", {{"C3", {{3, "1.1.1.3"}}}}}};
    LineCatalogue first;
    for (int type : {1, 2, 3}) first.loadLineList(type, parsed(test::lineListReply(tree)));
    first.setCurrentType(GameLines);
    // Also drops C3, so once 海淀 is off too, 朝阳 is the only city left for the file.
    first.toggleProvince("P2", false);
    first.toggleCity(utf8ToAnsi("海淀"), false);
    first.commit();
    first.setCurrentType(StaticLines);
    // Leaves the static kind loaded but with nothing committed, the case in which its two keys are
    // omitted.
    first.toggleProvince(allEntryName(), false);
    first.commit();
    ASSERT_TRUE(first.saveFilter(dir.file("sp.bi")));

    std::ifstream in(dir.file("sp.bi"));
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = json::parse(text.str());
    ASSERT_TRUE(doc && doc->isObject());
    // The time kind was loaded and never edited, so its keys are present and hold every name.
    EXPECT_TRUE(doc->isMember("gprovince") && doc->isMember("gcity") && doc->isMember("tprovince") &&
                doc->isMember("tcity"));
    EXPECT_FALSE(doc->isMember("sprovince")) << "empty static names are left out";
    EXPECT_FALSE(doc->isMember("scity"));
    EXPECT_TRUE((*doc)["tcity"].isArray());

    // A fresh catalogue has no names of its own, so whatever it reports comes from the file.
    LineCatalogue second;
    second.loadSavedFilter(dir.file("sp.bi"));
    EXPECT_EQ(second.savedProvinceNames(GameLines), (std::set<std::string>{beijing}));
    EXPECT_EQ(second.savedCityNames(GameLines), (std::set<std::string>{chaoyang}));
    for (int type : {1, 2, 3}) second.loadLineList(type, parsed(test::lineListReply(tree)));
    EXPECT_EQ(second.committedProvinceNames(GameLines), (Names{beijing}));
    EXPECT_EQ(second.committedCityNames(GameLines), (Names{chaoyang}));
    EXPECT_EQ(second.committedProvinceNames(TimeLines).size(), 2u);
    EXPECT_EQ(second.committedProvinceNames(StaticLines).size(), 2u) << "no static province name means all";
}

// The texts fail at different steps, from parsing to the type of single members. In the last one
// "P1" is no array, and 1 and null are no strings, so both sets stay empty and an empty set
// selects everything.
TEST(LineCatalogue, BadFilterFilesChooseEverything) {
    test::TempDir dir;
    for (const char* content : {"", "not json", "[1,2]", R"({"gprovince":"P1","gcity":[1,null]})"}) {
        {
            std::ofstream out(dir.file("sp.bi"));
            out << content;
        }
        LineCatalogue catalogue;
        catalogue.loadSavedFilter(dir.file("sp.bi"));
        // A missing file must leave the catalogue alone as well, whatever was read before it.
        catalogue.loadSavedFilter(dir.file("missing.bi"));
        catalogue.loadLineList(GameLines, parsed(test::lineListReply(sampleTree())));
        EXPECT_EQ(catalogue.committedProvinceNames(GameLines).size(), 3u) << content;
        EXPECT_EQ(catalogue.committedCityNames(GameLines).size(), 5u) << content;
    }
}

// Saves without any load. The tree is empty, so the saved names are written back in place of the
// empty committed list, and P1 is still there for the next start.
TEST(LineCatalogue, KindNeverLoadedKeepsItsSavedNamesInTheFile) {
    test::TempDir dir;
    {
        std::ofstream out(dir.file("sp.bi"));
        out << R"({"gprovince":["P1"],"gcity":["C1"],"tprovince":[],"tcity":[]})";
    }
    LineCatalogue catalogue;
    catalogue.loadSavedFilter(dir.file("sp.bi"));
    ASSERT_TRUE(catalogue.saveFilter(dir.file("sp.bi")));
    LineCatalogue again;
    again.loadSavedFilter(dir.file("sp.bi"));
    EXPECT_EQ(again.savedProvinceNames(GameLines), (std::set<std::string>{"P1"}));
}

// Wrong types turn up at each level: the root, "ret_data", provinces, cities, lines and their
// fields. An exception would fail the case, so the loop needs no expectation about the result.
TEST(LineCatalogue, MalformedRepliesNeverThrow) {
    const char* replies[] = {
        R"({"ret":0,"ret_data":{"a":1}})",
        R"({"ret":0,"ret_data":[1,"x",null,{"province":5,"data":{"x":1}}]})",
        R"({"ret":0,"ret_data":[{"province":"P","data":[7,{"city":"C","data":[3,{"id":"12","ip":1.5,"port":1080,"isp":null,"city":[1]}]}]}]})",
        R"({"ret":0,"ret_data":[{"province":"P","data":[{"city":"C","data":[{"id":1e300,"region_id":-1e300,"city_id":true}]}]}]})",
        R"([1,2,3])",
        R"("text")",
    };
    for (const char* reply : replies) {
        LineCatalogue catalogue;
        const auto value = json::parse(reply);
        // All of these are valid JSON; the trouble is in their shape, which is for the catalogue
        // to cope with.
        ASSERT_TRUE(value) << reply;
        catalogue.loadLineList(GameLines, *value);
        catalogue.setCurrentType(GameLines);
        (void)catalogue.provinceRows();
        (void)catalogue.committedLines();
    }
    LineCatalogue catalogue;
    // In this reply 7 and 3 are skipped as non-objects, which leaves one line. Its numbers turn
    // into text where text is wanted, and the null and the array into empty text.
    catalogue.loadLineList(GameLines, *json::parse(replies[2]));
    catalogue.setCurrentType(GameLines);
    const auto lines = catalogue.committedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].id, 0) << "a string id is no number";
    EXPECT_EQ(lines[0].ip, "1.5");
    EXPECT_EQ(lines[0].port, "1080");
    EXPECT_EQ(lines[0].isp, "");
    EXPECT_EQ(lines[0].city, "");
}

TEST(LineCatalogue, TimeLineRefreshCarriesProvinceAndCityChoiceButNotSingleLines) {
    LineCatalogue catalogue;
    const std::string reply = test::lineListReply(sampleTree());
    catalogue.loadLineList(TimeLines, parsed(reply));
    catalogue.setCurrentType(TimeLines);
    catalogue.toggleProvince("P2", false);
    catalogue.toggleLine(1, false);
    catalogue.commit();
    ASSERT_EQ(lineIds(catalogue.committedLines()), (std::vector<int>{2, 3, 5}));

    int cleared = 0, rebuilt = 0;
    LineLoadHooks hooks;
    hooks.fetchList = [&](int type) { return type == TimeLines ? reply : std::string(); };
    hooks.clearLineList = [&] { ++cleared; };
    hooks.rebuildPage = [&] { ++rebuilt; };
    refreshTimeLines(catalogue, hooks);
    EXPECT_EQ(catalogue.committedProvinceNames(TimeLines), (Names{"P1", "P3"}));
    EXPECT_EQ(lineIds(catalogue.committedLines()), (std::vector<int>{1, 2, 3, 5}));
    // One successful refresh clears the shown list twice and rebuilds the page once.
    EXPECT_EQ(cleared, 2);
    EXPECT_EQ(rebuilt, 1);

    // A refused reload leaves kind 2 empty but keeps the names for the next one.
    hooks.fetchList = [](int) { return std::string(R"({"ret":1,"msg":"busy"})"); };
    refreshTimeLines(catalogue, hooks);
    EXPECT_TRUE(catalogue.committedLines().empty());
    // Still the one rebuild of the first refresh, so a refused reload does not rebuild the page.
    EXPECT_EQ(rebuilt, 1);
    hooks.fetchList = [&](int) { return reply; };
    // Starts from an empty tree, the case in which clearTimeLines leaves the saved names alone, so
    // the choice outlives the failure in between.
    refreshTimeLines(catalogue, hooks);
    EXPECT_EQ(catalogue.committedProvinceNames(TimeLines), (Names{"P1", "P3"}));
}

// Sends the debug log to a temporary folder, so each case reads only the messages it caused
// itself.
class LoadAllTest : public ::testing::Test {
protected:
    void SetUp() override { setDebugLogFolder(dir.path().string()); }
    // Takes the log away from the folder while that still exists: dir is destroyed with the
    // fixture, after TearDown.
    void TearDown() override { setDebugLogFolder(""); }
    std::string log() const {
        std::ifstream in(dir.file("yx.li"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    test::TempDir dir;
};

// A "ret" of 3 for the first kind ends the load: one request, no switch of the kind, and a single
// log line made of the kind's prefix and the service's message.
TEST_F(LoadAllTest, RefusedFirstKindStopsTheWholeLoad) {
    LineCatalogue catalogue;
    std::vector<int> requested;
    int switched = 0;
    LineLoadHooks hooks;
    hooks.fetchList = [&](int type) {
        requested.push_back(type);
        return std::string(R"({"ret":3,"msg":"维护中"})");
    };
    hooks.switchLineType = [&](int) { ++switched; };
    EXPECT_FALSE(loadAllLineLists(catalogue, hooks, 1));
    EXPECT_EQ(requested, (std::vector<int>{1}));
    EXPECT_EQ(switched, 0);
    const std::string text = log();
    EXPECT_NE(text.find("game line 维护中"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// HTML in place of JSON costs only its own kind. The load still returns true, the static tree is
// filled, and the raw text ends up in the log.
TEST_F(LoadAllTest, UnparsableKindIsLoggedAndLoadingGoesOn) {
    LineCatalogue catalogue;
    int switchedTo = 0;
    int cleared = 0;
    LineLoadHooks hooks;
    hooks.fetchList = [&](int type) {
        return type == TimeLines ? std::string("<html>bad gateway") : test::lineListReply(sampleTree());
    };
    hooks.clearLineList = [&] { ++cleared; };
    hooks.switchLineType = [&](int type) {
        switchedTo = type;
        // provinceRows below reads the current tree, so the hook makes the kind it is given
        // current; that is the time kind, whose reply failed.
        catalogue.setCurrentType(type);
    };
    EXPECT_TRUE(loadAllLineLists(catalogue, hooks, 5));
    EXPECT_EQ(switchedTo, TimeLines) << "any stored value but 1 and 3 means time lines";
    EXPECT_EQ(cleared, 1);
    EXPECT_TRUE(catalogue.provinceRows().empty());
    EXPECT_EQ(catalogue.committedProvinceNames(StaticLines).size(), 3u);
    EXPECT_NE(log().find("<html>bad gateway"), std::string::npos);
}

// Both loads are given a copy of the same reply. The second must still find three provinces after
// the first has loaded them, and the original must keep its own three.
TEST_F(LoadAllTest, CopiesOfOneReplyEachLoadWholly) {
    // A reply may ride in a copyable task: only a sole holder takes the read provinces,
    // so no copy is left with a list emptied by another.
    const LineListReply reply(test::lineListReply(sampleTree()));
    LineLoadHooks hooks;
    hooks.fetchList = [&](int) { return reply; };
    LineCatalogue first, second;
    EXPECT_TRUE(loadAllLineLists(first, hooks, 1));
    EXPECT_TRUE(loadAllLineLists(second, hooks, 1));
    for (LineCatalogue* c : {&first, &second}) {
        c->setCurrentType(GameLines);
        EXPECT_EQ(c->provinceRows().size(), 4u);  // three provinces and the select-all row
    }
    ASSERT_TRUE(reply.provinces);
    EXPECT_EQ(reply.provinces->size(), 3u);
}

// A stored 0 falls back to the time kind, the same as any other value that is neither 1 nor 3.
TEST(LineTypes, KindInForceAndTheirTexts) {
    EXPECT_EQ(lineTypeInForce(1), 1);
    EXPECT_EQ(lineTypeInForce(3), 3);
    EXPECT_EQ(lineTypeInForce(2), 2);
    EXPECT_EQ(lineTypeInForce(0), 2);
    EXPECT_EQ(lineListPath(2), "/hang/newpc/online2");
    EXPECT_EQ(lineListLogPrefix(3), "static line ");
}

TEST_F(LoadAllTest, KindsAreAskedForAtOnceAndReadBeforeTheWindowTakesThem) {
    // Each fetch waits until all three are under way: asked one after another, they would
    // never meet and the first would give up.
    std::mutex lock;
    std::condition_variable met;
    int underWay = 0;
    bool allMet = true;
    const std::string good = test::lineListReply(sampleTree());
    const auto fetch = [&](int type) {
        // Guards the counter and is released while waiting, so the other fetches can enter and
        // count themselves.
        std::unique_lock guard(lock);
        ++underWay;
        met.notify_all();
        // The condition is tested before waiting too, so the last fetch to arrive passes at once.
        // The time limit turns fetching one by one into a failed expectation and not a hang.
        if (!met.wait_for(guard, std::chrono::seconds(20), [&] { return underWay == 3; })) allMet = false;
        return type == StaticLines ? std::string("<html>bad gateway") : good;
    };
    auto replies = fetchLineReplies(fetch, {GameLines, TimeLines, StaticLines});
    EXPECT_TRUE(allMet);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_FALSE(replies[StaticLines].value);
    EXPECT_EQ(replies[StaticLines].text, "<html>bad gateway");
    // The provinces are made on the fetching threads too, for the lists that hold any, and
    // the read tree goes there as well; a refusal keeps its value for its message.
    ASSERT_TRUE(replies[GameLines].provinces);
    EXPECT_EQ(replies[GameLines].provinces->size(), 3u);
    EXPECT_FALSE(replies[GameLines].value);
    EXPECT_FALSE(replies[StaticLines].provinces);
    const LineListReply refusal(R"({"ret":3,"msg":"维护中"})");
    EXPECT_FALSE(refusal.provinces);
    EXPECT_TRUE(refusal.value && refusal.value->isObject());

    // Loaded from the read replies, the catalogue is what loading from the texts gives.
    LineCatalogue fromReplies, fromTexts;
    LineLoadHooks hooks;
    // Moves each reply out, so `replies` must not be read after this load; the checks on its
    // contents therefore come first.
    hooks.fetchList = [&](int type) { return std::move(replies[type]); };
    EXPECT_TRUE(loadAllLineLists(fromReplies, hooks, 1));
    hooks.fetchList = [&](int type) { return type == StaticLines ? std::string("<html>bad gateway") : good; };
    EXPECT_TRUE(loadAllLineLists(fromTexts, hooks, 1));
    // committedLines and provinceRows answer for the current kind, so each kind is made current in
    // both catalogues before they are compared.
    for (int type : {GameLines, TimeLines, StaticLines}) {
        fromReplies.setCurrentType(type);
        fromTexts.setCurrentType(type);
        EXPECT_EQ(fromReplies.provinceRows().size(), fromTexts.provinceRows().size()) << type;
        EXPECT_EQ(lineIds(fromReplies.committedLines()), lineIds(fromTexts.committedLines())) << type;
    }
}

}  // namespace
}  // namespace norvela
