// The region and line catalogue: the service's three line lists grouped by province and
// city, the committed (in force) and pending (being edited) choice of each kind, and the
// saved choice in "sp.bi".
//
// Threads: every public operation takes the catalogue's one lock, and nothing hands out a
// reference into a tree: rows, toggles and committedLines return copies. A reload can
// therefore never leave a dangling reference behind, whichever thread runs it (the
// start-up loader, or the window's thread for the refresh button and the hourly timer).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace norvela {

// Line kinds.
enum LineType : int { GameLines = 1, TimeLines = 2, StaticLines = 3 };

// Kind in force for a stored "linetype" value: 1 game, 3 static, anything else time.
int lineTypeInForce(int storedLineType);
// Service path of a kind's list ("/hang/newpc/online", "online2", "online3").
std::string_view lineListPath(int type);
// Debug-log prefix of a kind whose list came back with "ret" not 0.
std::string_view lineListLogPrefix(int type);

// One line. Texts are in the ANSI code page.
struct LineInfo {
    bool committed = false;
    bool pending = false;
    std::int32_t id = 0;
    std::int32_t regionId = 0;
    std::int32_t cityId = 0;
    std::string region;
    std::string ip;
    std::string city;
    std::string port;
    std::string appPort;
    std::string isp;
};

// A province (children: cities) or a city (children: lines).
struct RegionEntry {
    bool committed = false;
    bool pending = false;
    std::string name;
    std::vector<std::unique_ptr<RegionEntry>> cities;
    std::vector<std::unique_ptr<LineInfo>> lines;
};

// One kind's tree with its two selections. The reference lists point into provinces.
struct LineTree {
    bool modified = false;
    std::vector<std::unique_ptr<RegionEntry>> provinces;
    std::vector<RegionEntry*> committedProvinces;
    std::vector<RegionEntry*> committedCities;
    std::vector<RegionEntry*> pendingProvinces;
    std::vector<RegionEntry*> pendingCities;
    std::set<std::string> savedProvinceNames;
    std::set<std::string> savedCityNames;
};

// "全部" in the ANSI code page: the name of the three select-all rows.
const std::string& allEntryName();

// Builds a kind's provinces from a parsed list reply ("ret_data": provinces, each with a
// "data" array of cities, each with a "data" array of lines), turning its UTF-8 texts into
// the ANSI code page. Elements of the wrong JSON type are skipped; a missing or non-array
// "ret_data" gives no province.
std::vector<std::unique_ptr<RegionEntry>> parseLineList(const Json::Value& reply);

// One row of the province or city list on the line page.
struct RegionRow {
    std::string name;
    bool checked = false;
    bool isAll = false;
};

// One row of the line list; line.id is -1 for the "全部" row.
struct LineRow {
    LineInfo line;
    bool checked = false;
    bool isAll = false;
};

// "sp.bi" in the user's folder (appFolder()), where every file of the client is kept.
std::string regionChoiceFilePath();

class LineCatalogue {
public:
    // The catalogue of the process, created on first use.
    static LineCatalogue& instance();

    LineCatalogue();
    LineCatalogue(const LineCatalogue&) = delete;
    LineCatalogue& operator=(const LineCatalogue&) = delete;

    // The file "sp.bi" of the user's folder (regionChoiceFilePath()) unless a path is given
    // (tests).
    void loadSavedFilter(const std::string& path = regionChoiceFilePath());
    // Writes through a temporary file and a rename, so a failed write keeps the old file.
    bool saveFilter(const std::string& path = regionChoiceFilePath()) const;

    // Rebuilds the tree of `type` (1..3) from a parsed list reply, then applies its saved
    // names. Other types are ignored.
    void loadLineList(int type, const Json::Value& reply);
    // The same with the provinces parseLineList made of the reply.
    void loadLineList(int type, std::vector<std::unique_ptr<RegionEntry>> provinces);
    void applySavedFilter(int type);
    void clearAll();
    void clearTimeLines();

    void setCurrentType(int type);
    int currentType() const;
    bool isModified() const;

    std::optional<RegionRow> toggleProvince(const std::string& name, bool on);
    std::optional<RegionRow> toggleCity(const std::string& name, bool on);
    std::optional<LineRow> toggleLine(std::int32_t id, bool on);
    void commit();
    void revert();

    std::vector<RegionRow> provinceRows() const;
    std::vector<RegionRow> cityRows() const;
    std::vector<LineRow> lineRows() const;
    // Lines in force of the current tree: every committed line of every committed city.
    std::vector<LineInfo> committedLines() const;

    // Names of a tree's selections, in list order (current tree for the pending ones).
    std::vector<std::string> committedProvinceNames(int type) const;
    std::vector<std::string> committedCityNames(int type) const;
    std::vector<std::string> pendingProvinceNames() const;
    std::vector<std::string> pendingCityNames() const;
    std::set<std::string> savedProvinceNames(int type) const;
    std::set<std::string> savedCityNames(int type) const;
    // The "全部" entries' flags: {pending, committed}.
    RegionRow allProvincesRow() const;
    RegionRow allCitiesRow() const;
    LineRow allLinesRow() const;

private:
    LineTree* treeOf(int type);
    const LineTree* treeOf(int type) const;
    LineTree* current();
    const LineTree* current() const;
    void applySavedFilterLocked(LineTree& tree);

    mutable std::mutex m_lock;  // guards everything below
    LineTree m_trees[3];
    int m_currentType = 0;
    RegionEntry m_allProvinces;
    RegionEntry m_allCities;
    LineInfo m_allLines;
};

}  // namespace norvela
