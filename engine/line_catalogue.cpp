/*
 * Turns list replies into three trees of provinces, cities and lines, and keeps a committed and a
 * pending choice for each. A reply is parsed without the lock, moved into its kind's tree and
 * given its first choice from the saved names, so names read later count only after
 * applySavedFilter or another load. Toggles edit the pending side of the current kind; commit and
 * revert copy one side over the other. The selection lists hold plain pointers into the tree that
 * owns the entries, so they are emptied or rebuilt whenever that tree is replaced. The mutex is
 * not recursive, and the private helpers expect it to be held.
 */
#include "engine/line_catalogue.h"

#include "app/app_folder.h"
#include "common/text_codec.h"
#include "engine/json_util.h"
#include "engine/safe_file.h"
#include "platform/platform.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace norvela {

// Falls back to the time kind instead of failing, so the result is a kind that has a tree: 0 and 5
// both give 2, while 1 and 3 pass through.
int lineTypeInForce(int storedLineType) {
    if (storedLineType == GameLines || storedLineType == StaticLines) return storedLineType;
    return TimeLines;
}

// A type outside 1..3 gives an empty view. The views point at string literals, so they stay valid
// for the whole run.
std::string_view lineListPath(int type) {
    switch (type) {
    case GameLines: return "/hang/newpc/online";
    case TimeLines: return "/hang/newpc/online2";
    case StaticLines: return "/hang/newpc/online3";
    default: return {};
    }
}

// Each prefix ends in a space because the message follows it directly.
std::string_view lineListLogPrefix(int type) {
    switch (type) {
    case GameLines: return "game line ";
    case TimeLines: return "speed line ";
    case StaticLines: return "static line ";
    default: return {};
    }
}

// Converted once, on first use. toggleProvince and toggleCity recognise the select-all row by
// comparing with this text, so callers have to pass the converted bytes, not UTF-8.
const std::string& allEntryName() {
    static const std::string name = utf8ToAnsi("全部");
    return name;
}

namespace {

// Key prefixes in the filter file, indexed by kind minus 1: kind 2 uses "tprovince" and "tcity".
// Another order would hand one kind's saved names to another.
const char* const kPrefixes[3] = {"g", "t", "s"};

// Lets loops run over a reply without checks of their own: a missing key or a value of another
// type yields the shared empty array. Otherwise the reference points into `object`, which must
// outlive it.
const Json::Value& arrayMember(const Json::Value& object, const char* key) {
    static const Json::Value kEmpty(Json::arrayValue);
    const Json::Value& v = json::member(object, key);
    return v.isArray() ? v : kEmpty;
}

// Texts of the reply arrive in UTF-8, raw or as \u escapes; both end up in the ANSI code page.
std::string ansiText(const Json::Value& v, const char* key) { return json::utf8ToAnsiFast(json::toText(json::member(v, key))); }

// A missing or mistyped number becomes 0 and a missing text empty, so a damaged line still gets an
// entry: an id sent as the string "12" becomes 0. Both flags stay false until
// applySavedFilterLocked sets them.
std::unique_ptr<LineInfo> parseLine(const Json::Value& v) {
    auto line = std::make_unique<LineInfo>();
    line->id = json::toInt(json::member(v, "id"));
    line->regionId = json::toInt(json::member(v, "region_id"));
    line->cityId = json::toInt(json::member(v, "city_id"));
    line->region = ansiText(v, "region");
    line->ip = ansiText(v, "ip");
    line->city = ansiText(v, "city");
    line->port = ansiText(v, "port");
    line->appPort = ansiText(v, "app_port");
    line->isp = ansiText(v, "isp");
    return line;
}

// Takes the pointer out of a selection list only; the entry itself lives on in its tree. A name
// that is not listed changes nothing.
template <typename List>
void eraseFirstNamed(List& list, const std::string& name) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const RegionEntry* e) { return e->name == name; });
    if (it != list.end()) list.erase(it);
}

// Compares pointers, not names, so cities of the same name in different provinces can both be
// listed. New entries go to the end, so a list's order depends on the order of switching on.
void appendOnce(std::vector<RegionEntry*>& list, RegionEntry* entry) {
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

std::vector<std::string> namesOf(const std::vector<RegionEntry*>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const RegionEntry* e : list) out.push_back(e->name);
    return out;
}

// The tick shows the pending flag, so the page displays the edit in progress and not what is in
// force.
RegionRow rowOf(const RegionEntry& e, bool isAll) { return {e.name, e.pending, isAll}; }

// The pointer lists go together with the entries they point to, so none is left dangling. The
// saved names and the modified flag survive, which lets the next load restore the choice.
void clearTree(LineTree& tree) {
    tree.committedProvinces.clear();
    tree.committedCities.clear();
    tree.pendingProvinces.clear();
    tree.pendingCities.clear();
    tree.provinces.clear();
}

}  // namespace

// Each entry is allocated on its own, so its address survives the growth of the vectors and the
// later move into a tree; the selection lists depend on that.
std::vector<std::unique_ptr<RegionEntry>> parseLineList(const Json::Value& reply) {
    std::vector<std::unique_ptr<RegionEntry>> provinces;
    for (const Json::Value& p : arrayMember(reply, "ret_data")) {
        // A stray number or null is dropped, while an object without "province" or "data" is kept,
        // with an empty name or no cities.
        if (!p.isObject()) continue;
        auto province = std::make_unique<RegionEntry>();
        province->name = ansiText(p, "province");
        for (const Json::Value& c : arrayMember(p, "data")) {
            if (!c.isObject()) continue;
            auto city = std::make_unique<RegionEntry>();
            city->name = ansiText(c, "city");
            for (const Json::Value& l : arrayMember(c, "data")) {
                if (l.isObject()) city->lines.push_back(parseLine(l));
            }
            province->cities.push_back(std::move(city));
        }
        provinces.push_back(std::move(province));
    }
    return provinces;
}

LineCatalogue& LineCatalogue::instance() {
    static LineCatalogue catalogue;
    return catalogue;
}

// The select-all entries belong to the catalogue and not to a tree, so the three kinds share their
// flags and a reload does not reset them.
LineCatalogue::LineCatalogue() {
    m_allProvinces.name = allEntryName();
    m_allCities.name = allEntryName();
    // toggleLine compares with this same -1 to recognise the select-all row, so the two have to
    // change together.
    m_allLines.id = -1;
    m_allLines.city = allEntryName();
    m_allLines.committed = true;
    m_allLines.pending = false;
}

// Kinds count from 1 and the array from 0: kind 3 is m_trees[2]. Anything else, the initial type 0
// included, gives null, which callers turn into an empty result or no action.
LineTree* LineCatalogue::treeOf(int type) {
    return (type >= 1 && type <= 3) ? &m_trees[type - 1] : nullptr;
}
const LineTree* LineCatalogue::treeOf(int type) const {
    return (type >= 1 && type <= 3) ? &m_trees[type - 1] : nullptr;
}
LineTree* LineCatalogue::current() { return treeOf(m_currentType); }
const LineTree* LineCatalogue::current() const { return treeOf(m_currentType); }

std::string regionChoiceFilePath() { return platform::joinPath(appFolder(), "sp.bi"); }

// Reads and parses before taking the lock, so disk time blocks no other thread. A missing file, a
// syntax error or a root that is not an object leaves the catalogue as it was.
void LineCatalogue::loadSavedFilter(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    // The extra parentheses keep this from being read as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto root = json::parse(text);
    if (!root || !root->isObject()) return;
    std::lock_guard guard(m_lock);
    for (int i = 0; i < 3; ++i) {
        LineTree& tree = m_trees[i];
        const std::string prefix = kPrefixes[i];
        for (const Json::Value& v : arrayMember(*root, (prefix + "province").c_str())) {
            // Without the string check a 1 would become the name "1" and a null an empty name, and
            // a set holding such a name would no longer mean "all".
            if (v.isString()) tree.savedProvinceNames.insert(json::storedNameToAnsi(json::toText(v)));
        }
        for (const Json::Value& v : arrayMember(*root, (prefix + "city").c_str())) {
            if (v.isString()) tree.savedCityNames.insert(json::storedNameToAnsi(json::toText(v)));
        }
    }
}

// Builds the document under the lock but writes it after the release, so a slow disk holds up no
// toggle or reload. For a loaded tree the committed choice is saved; pending edits and the state
// of single lines are not.
bool LineCatalogue::saveFilter(const std::string& path) const {
    Json::Value root(Json::objectValue);
    {
        std::lock_guard guard(m_lock);
        for (int i = 0; i < 3; ++i) {
            const LineTree& tree = m_trees[i];
            // A kind that was never loaded this run keeps the names it was loaded with, so a
            // failed list request does not turn the user's choice into "all".
            std::vector<std::string> provinces, cities;
            if (tree.provinces.empty()) {
                provinces.assign(tree.savedProvinceNames.begin(), tree.savedProvinceNames.end());
                cities.assign(tree.savedCityNames.begin(), tree.savedCityNames.end());
            } else {
                provinces = namesOf(tree.committedProvinces);
                cities = namesOf(tree.committedCities);
            }
            // Index 2, the static kind: its keys are left out when they have no names. A missing
            // key is read back as an empty set, which selects everything at that level.
            const bool optional = (i == StaticLines - 1);
            const std::string prefix = kPrefixes[i];
            auto put = [&](const std::string& key, const std::vector<std::string>& names) {
                if (optional && names.empty()) return;
                Json::Value array(Json::arrayValue);
                // jsoncpp writes JSON as UTF-8; the names travel converted and come back
                // through storedNameToAnsi.
                for (const auto& n : names) array.append(ansiToUtf8(n));
                root[key] = array;
            };
            put(prefix + "province", provinces);
            put(prefix + "city", cities);
        }
    }
    const bool saved = writeFileAtomically(path, json::styled(root));
    if (!saved) platform::debugOutput("cannot write " + path);
    return saved;
}

void LineCatalogue::loadLineList(int type, const Json::Value& reply) {
    // Parsing comes before the other overload takes the lock, so the longer part of a load keeps
    // no reader waiting.
    loadLineList(type, parseLineList(reply));
}

void LineCatalogue::loadLineList(int type, std::vector<std::unique_ptr<RegionEntry>> provinces) {
    std::lock_guard guard(m_lock);
    LineTree* tree = treeOf(type);
    if (!tree) return;
    clearTree(*tree);
    tree->provinces = std::move(provinces);
    applySavedFilterLocked(*tree);
}

// Overwrites the pending side as well, so edits that were not committed are lost.
void LineCatalogue::applySavedFilter(int type) {
    std::lock_guard guard(m_lock);
    if (LineTree* tree = treeOf(type)) applySavedFilterLocked(*tree);
}

// An empty name set selects everything, whereas a set whose names all are absent selects nothing.
// Provinces and cities are matched separately: with P2 and C1 saved, C1 is committed even if it
// lies in P1.
void LineCatalogue::applySavedFilterLocked(LineTree& tree) {
    tree.committedProvinces.clear();
    tree.committedCities.clear();
    for (auto& province : tree.provinces) {
        province->committed = province->pending = false;
        if (tree.savedProvinceNames.empty() || tree.savedProvinceNames.count(province->name)) {
            province->committed = province->pending = true;
            tree.committedProvinces.push_back(province.get());
        }
        for (auto& city : province->cities) {
            city->committed = city->pending = false;
            if (tree.savedCityNames.empty() || tree.savedCityNames.count(city->name)) {
                city->committed = city->pending = true;
                tree.committedCities.push_back(city.get());
            }
            // Single lines are not part of the saved choice, so all start switched on, also in
            // cities that are not chosen; they count as soon as such a city is.
            for (auto& line : city->lines) line->committed = line->pending = true;
        }
    }
    // Both sides start equal, so a commit right after a load changes no selection.
    tree.pendingCities = tree.committedCities;
    tree.pendingProvinces = tree.committedProvinces;
}

// Unlike clearTimeLines, this does not carry the committed choice into the saved names, so the
// next load goes back to the names held before.
void LineCatalogue::clearAll() {
    std::lock_guard guard(m_lock);
    for (LineTree& tree : m_trees) clearTree(tree);
}

// Meant to run before a reload of the time kind, which then restores the choice by name: with P2
// off and committed, P1 and P3 come up again. Pending edits and single lines are not carried over.
void LineCatalogue::clearTimeLines() {
    std::lock_guard guard(m_lock);
    LineTree& tree = m_trees[TimeLines - 1];
    // Only a loaded tree has a choice to carry over; an empty one (its last load failed)
    // keeps the names it already holds.
    if (!tree.provinces.empty()) {
        tree.savedProvinceNames.clear();
        tree.savedCityNames.clear();
        for (const RegionEntry* p : tree.committedProvinces) tree.savedProvinceNames.insert(p->name);
        for (const RegionEntry* c : tree.committedCities) tree.savedCityNames.insert(c->name);
    }
    // Has to follow the copying of the names, because the committed lists point into the entries
    // freed here.
    clearTree(tree);
}

// An invalid type leaves the previous kind in place. Each tree keeps its own pending edits across
// a switch.
void LineCatalogue::setCurrentType(int type) {
    std::lock_guard guard(m_lock);
    if (type >= 1 && type <= 3) m_currentType = type;
}

int LineCatalogue::currentType() const {
    std::lock_guard guard(m_lock);
    return m_currentType;
}

bool LineCatalogue::isModified() const {
    std::lock_guard guard(m_lock);
    const LineTree* tree = current();
    return tree && tree->modified;
}

// City flags stay as they are in both directions, so a province switched off and on again brings
// back just the cities that were ticked. With P1, P2, P3 listed, P1 off and on gives P2, P3, P1.
std::optional<RegionRow> LineCatalogue::toggleProvince(const std::string& name, bool on) {
    std::lock_guard guard(m_lock);
    LineTree* tree = current();
    if (!tree) return std::nullopt;
    // Rebuilds both lists from nothing. A city joins only if its own flag is set, so cities
    // unticked earlier stay out.
    if (name == allEntryName()) {
        m_allProvinces.pending = on;
        tree->pendingProvinces.clear();
        tree->pendingCities.clear();
        for (auto& province : tree->provinces) {
            province->pending = on;
            if (!on) continue;
            tree->pendingProvinces.push_back(province.get());
            for (auto& city : province->cities) {
                if (city->pending) appendOnce(tree->pendingCities, city.get());
            }
        }
        return rowOf(m_allProvinces, true);
    }
    tree->modified = true;
    const auto it = std::find_if(tree->provinces.begin(), tree->provinces.end(),
                                 [&](const auto& p) { return p->name == name; });
    if (it == tree->provinces.end()) return std::nullopt;
    RegionEntry* province = it->get();
    province->pending = on;
    if (on) {
        appendOnce(tree->pendingProvinces, province);
        for (auto& city : province->cities) {
            if (city->pending) appendOnce(tree->pendingCities, city.get());
        }
    } else {
        eraseFirstNamed(tree->pendingProvinces, name);
        for (auto& city : province->cities) eraseFirstNamed(tree->pendingCities, city->name);
    }
    return rowOf(*province, false);
}

// Searches the pending provinces only, so a city whose province is off is not found although the
// tree holds it.
std::optional<RegionRow> LineCatalogue::toggleCity(const std::string& name, bool on) {
    std::lock_guard guard(m_lock);
    LineTree* tree = current();
    if (!tree) return std::nullopt;
    tree->modified = true;
    if (name == allEntryName()) {
        m_allCities.pending = on;
        tree->pendingCities.clear();
        // Unlike the select-all of the provinces, this writes the city flags themselves. Cities of
        // provinces that are off keep theirs.
        for (RegionEntry* province : tree->pendingProvinces) {
            for (auto& city : province->cities) {
                city->pending = on;
                if (on) appendOnce(tree->pendingCities, city.get());
            }
        }
        return rowOf(m_allCities, true);
    }
    for (RegionEntry* province : tree->pendingProvinces) {
        for (auto& city : province->cities) {
            if (city->name != name) continue;
            city->pending = on;
            if (on) {
                appendOnce(tree->pendingCities, city.get());
            } else {
                eraseFirstNamed(tree->pendingCities, name);
            }
            return rowOf(*city, false);
        }
    }
    return std::nullopt;
}

std::optional<LineRow> LineCatalogue::toggleLine(std::int32_t id, bool on) {
    std::lock_guard guard(m_lock);
    LineTree* tree = current();
    if (!tree) return std::nullopt;
    tree->modified = true;
    // Also stops the select-all id, so m_allLines keeps its flag when there is no city to act on.
    if (tree->pendingCities.empty()) return std::nullopt;
    if (id == -1) {
        m_allLines.pending = on;
        for (RegionEntry* city : tree->pendingCities) {
            for (auto& line : city->lines) line->pending = on;
        }
        return LineRow{m_allLines, m_allLines.pending, true};
    }
    for (RegionEntry* city : tree->pendingCities) {
        for (auto& line : city->lines) {
            if (line->id != id) continue;
            line->pending = on;
            return LineRow{*line, line->pending, false};
        }
    }
    return std::nullopt;
}

// All committed flags drop first, then those reached through the pending lists are set again.
// Lines of a dropped city thus end up uncommitted, while their pending flags stay and bring them
// back if the city is chosen later.
void LineCatalogue::commit() {
    std::lock_guard guard(m_lock);
    LineTree* tree = current();
    if (!tree) return;
    tree->modified = false;
    for (auto& province : tree->provinces) {
        province->committed = false;
        for (auto& city : province->cities) {
            city->committed = false;
            for (auto& line : city->lines) line->committed = false;
        }
    }
    tree->committedCities = tree->pendingCities;
    for (RegionEntry* city : tree->committedCities) {
        city->committed = city->pending;
        for (auto& line : city->lines) line->committed = line->pending;
    }
    tree->committedProvinces = tree->pendingProvinces;
    for (RegionEntry* province : tree->committedProvinces) province->committed = province->pending;
}

// Restores the flags as well as the lists, since ticks are read from the flags and names from the
// lists. The select-all flags are outside the tree and stay.
void LineCatalogue::revert() {
    std::lock_guard guard(m_lock);
    LineTree* tree = current();
    if (!tree) return;
    tree->modified = false;
    tree->pendingProvinces = tree->committedProvinces;
    tree->pendingCities = tree->committedCities;
    for (auto& province : tree->provinces) {
        province->pending = province->committed;
        for (auto& city : province->cities) {
            city->pending = city->committed;
            for (auto& line : city->lines) line->pending = line->committed;
        }
    }
}

// Follows the order of the reply and includes unticked provinces, so they can be switched on
// again.
std::vector<RegionRow> LineCatalogue::provinceRows() const {
    std::lock_guard guard(m_lock);
    std::vector<RegionRow> rows;
    const LineTree* tree = current();
    if (!tree || tree->provinces.empty()) return rows;
    rows.push_back(rowOf(m_allProvinces, true));
    for (const auto& p : tree->provinces) rows.push_back(rowOf(*p, false));
    return rows;
}

// Built from the pending provinces, so the list changes as soon as a province is toggled, before
// any commit.
std::vector<RegionRow> LineCatalogue::cityRows() const {
    std::lock_guard guard(m_lock);
    std::vector<RegionRow> rows;
    const LineTree* tree = current();
    if (!tree || tree->pendingProvinces.empty()) return rows;
    rows.push_back(rowOf(m_allCities, true));
    for (const RegionEntry* p : tree->pendingProvinces) {
        for (const auto& c : p->cities) rows.push_back(rowOf(*c, false));
    }
    return rows;
}

std::vector<LineRow> LineCatalogue::lineRows() const {
    std::lock_guard guard(m_lock);
    std::vector<LineRow> rows;
    const LineTree* tree = current();
    if (!tree) return rows;
    bool allPlaced = false;
    for (const RegionEntry* city : tree->pendingCities) {
        // The select-all row waits for the first city that has lines; cities without lines
        // therefore give an empty list and not a lone select-all row.
        if (!allPlaced && !city->lines.empty()) {
            rows.push_back(LineRow{m_allLines, m_allLines.pending, true});
            allPlaced = true;
        }
        for (const auto& line : city->lines) rows.push_back(LineRow{*line, line->pending, false});
    }
    return rows;
}

// The city decides, not the province: a line counts when its city is in the committed list and its
// own flag is set, even if the province is not committed.
std::vector<LineInfo> LineCatalogue::committedLines() const {
    std::lock_guard guard(m_lock);
    std::vector<LineInfo> out;
    const LineTree* tree = current();
    if (!tree) return out;
    for (const RegionEntry* city : tree->committedCities) {
        for (const auto& line : city->lines) {
            if (line->committed) out.push_back(*line);
        }
    }
    return out;
}

// Takes the kind explicitly, so it also answers for a tree that is not current; an unknown type
// gives an empty list.
std::vector<std::string> LineCatalogue::committedProvinceNames(int type) const {
    std::lock_guard guard(m_lock);
    const LineTree* tree = treeOf(type);
    return tree ? namesOf(tree->committedProvinces) : std::vector<std::string>{};
}

std::vector<std::string> LineCatalogue::committedCityNames(int type) const {
    std::lock_guard guard(m_lock);
    const LineTree* tree = treeOf(type);
    return tree ? namesOf(tree->committedCities) : std::vector<std::string>{};
}

std::vector<std::string> LineCatalogue::pendingProvinceNames() const {
    std::lock_guard guard(m_lock);
    const LineTree* tree = current();
    return tree ? namesOf(tree->pendingProvinces) : std::vector<std::string>{};
}

std::vector<std::string> LineCatalogue::pendingCityNames() const {
    std::lock_guard guard(m_lock);
    const LineTree* tree = current();
    return tree ? namesOf(tree->pendingCities) : std::vector<std::string>{};
}

// The names last read from the file or carried over by clearTimeLines; a commit does not update
// them.
std::set<std::string> LineCatalogue::savedProvinceNames(int type) const {
    std::lock_guard guard(m_lock);
    const LineTree* tree = treeOf(type);
    return tree ? tree->savedProvinceNames : std::set<std::string>{};
}

std::set<std::string> LineCatalogue::savedCityNames(int type) const {
    std::lock_guard guard(m_lock);
    const LineTree* tree = treeOf(type);
    return tree ? tree->savedCityNames : std::set<std::string>{};
}

// Needs no current tree, as the select-all entries exist from construction on.
RegionRow LineCatalogue::allProvincesRow() const {
    std::lock_guard guard(m_lock);
    return rowOf(m_allProvinces, true);
}

RegionRow LineCatalogue::allCitiesRow() const {
    std::lock_guard guard(m_lock);
    return rowOf(m_allCities, true);
}

LineRow LineCatalogue::allLinesRow() const {
    std::lock_guard guard(m_lock);
    return LineRow{m_allLines, m_allLines.pending, true};
}

}  // namespace norvela
