/*
 * Turns the service's program list into ClientState's map of entries, keeps the user's chosen
 * subset in step with the engine, and stores that choice as a scrambled list of names. The saved
 * text must be in ClientState before the catalogue loads, because loading is what turns the names
 * back into entries. After that, adding or removing a program changes the chosen map and sends the
 * engine commands through the channel. One atomic flag records that the chosen map can be relied
 * on, and the save at exit writes nothing until it is set.
 */
#include "engine/app_catalogue.h"

#include "app/app_folder.h"
#include "common/scramble.h"
#include "common/text_codec.h"
#include "engine/engine_channel.h"
#include "engine/json_util.h"
#include "engine/safe_file.h"
#include "platform/platform.h"
#include "service/endpoints.h"

#include <atomic>

namespace norvela {
namespace {

// Set once the chosen set in ClientState is the real one (see saveSelectionFromState).
std::atomic<bool> g_selectionSettled{false};

// Elements that are not strings are skipped: [1,"ok.exe"] gives just "ok.exe". Anything but an
// array gives an empty list.
std::vector<std::string> ansiTexts(const Json::Value& array) {
    std::vector<std::string> out;
    if (!array.isArray()) return out;
    for (const Json::Value& v : array) {
        if (v.isString()) out.push_back(json::utf8ToAnsiFast(json::toText(v)));
    }
    return out;
}

}  // namespace

std::optional<AppMap> parseAppCatalogue(std::string_view replyUtf8, bool* retNotZero) {
    // Cleared first, so a variable the caller reuses cannot carry an earlier refusal into this
    // reply.
    if (retNotZero) *retNotZero = false;
    const auto reply = json::parse(replyUtf8);
    if (!reply || !reply->isObject()) return std::nullopt;
    // toInt alone is not enough, since it gives 0 for text; the isNumeric test keeps a "ret" that
    // is text from passing as success.
    if (json::toInt(json::member(*reply, "ret")) != 0 || !json::member(*reply, "ret").isNumeric()) {
        if (retNotZero) *retNotZero = true;
        return std::nullopt;
    }
    AppMap catalogue;
    const Json::Value& groups = json::member(*reply, "ret_data");
    // A "ret" of 0 without an object in "ret_data" counts as a loaded catalogue with no programs,
    // not as a failure.
    if (!groups.isObject()) return catalogue;
    for (const std::string& groupName : groups.getMemberNames()) {  // ascending order
        const Json::Value& programs = groups[groupName];
        if (!programs.isArray()) continue;
        for (const Json::Value& p : programs) {
            if (!p.isObject()) continue;
            AppEntry entry;
            entry.kind = json::toInt(json::member(p, "type"));
            entry.visible = true;
            entry.name = json::utf8ToAnsiFast(json::toText(json::member(p, "name")));
            entry.group = utf8ToAnsi(groupName);
            entry.trueNames = ansiTexts(json::member(p, "true_name"));
            entry.exeNames = ansiTexts(json::member(p, "exe_name"));
            // std::move is only a cast here: the key is copied from entry.name before the entry
            // itself is moved into the map.
            catalogue.emplace(entry.name, std::move(entry));  // the first entry of a name stays
        }
    }
    return catalogue;
}

// Adds to the chosen map without clearing it; a name already there gets the catalogue's entry.
void restoreChosenApps(const std::string& chosenNamesText, const AppMap& catalogue, AppMap& chosen) {
    if (chosenNamesText.empty()) return;
    const auto names = json::parse(chosenNamesText);
    if (!names || !names->isArray()) return;
    for (const Json::Value& v : *names) {
        if (!v.isString()) continue;
        // Catalogue keys are in the ANSI code page, so the stored name is converted before the
        // lookup.
        const auto it = catalogue.find(json::storedNameToAnsi(json::toText(v)));
        if (it != catalogue.end()) chosen[it->first] = it->second;
    }
}

// Only names are stored; the executable names come from the catalogue again at the next load.
std::string chosenNamesText(const AppMap& chosen) {
    Json::Value array(Json::arrayValue);
    for (const auto& [name, entry] : chosen) array.append(ansiToUtf8(name));
    return json::styled(array);
}

// Three outcomes stay distinct: a catalogue, a refusal, or neither when the text could not be
// read.
AppCatalogueReply readAppCatalogueReply(std::string_view replyUtf8) {
    AppCatalogueReply read;
    read.catalogue = parseAppCatalogue(replyUtf8, &read.refused);
    return read;
}

bool loadAppCatalogue(const std::function<std::string()>& fetch) {
    std::string reply;
    // Only an empty reply is asked for again; unreadable text ends the loop like a good reply.
    for (int attempt = 0; attempt < 3 && reply.empty(); ++attempt) reply = fetch();
    return loadAppCatalogue(readAppCatalogueReply(reply));
}

bool loadAppCatalogue(AppCatalogueReply reply) {
    ClientState& state = ClientState::instance();
    if (reply.catalogue) {
        // emplace leaves entries already in the map alone, so a second load only adds new names.
        for (auto& [name, entry] : *reply.catalogue) state.appCatalogue.emplace(name, std::move(entry));
        // An unreadable reply skips this, so the exit leaves the selection file alone unless the
        // user changes the choice.
        g_selectionSettled = true;
    } else if (reply.refused) {
        return false;
    }
    restoreChosenApps(state.chosenAppNames, state.appCatalogue, state.chosenApps);
    return true;
}

bool loadAppCatalogue() {
    return loadAppCatalogue([] { return requestProgramCatalogue(); });
}

bool addChosenApp(const std::string& name, EngineChannel& channel) {
    ClientState& state = ClientState::instance();
    const auto it = state.appCatalogue.find(name);
    if (it == state.appCatalogue.end() || state.chosenApps.count(name)) return false;
    const AppEntry entry = it->second;
    state.chosenApps[name] = entry;
    g_selectionSettled = true;
    // Executable names go out before true names. With two of the first and one of the second the
    // engine gets three commands in that order.
    for (const auto& exe : entry.exeNames) channel.addExeName(exe);
    for (const auto& trueName : entry.trueNames) channel.registerName(trueName, true);
    return true;
}

bool removeChosenApp(const std::string& name, EngineChannel& channel) {
    ClientState& state = ClientState::instance();
    if (!state.chosenApps.erase(name)) return false;
    g_selectionSettled = true;
    // The chosen entry is already erased, so the executable names are read from the catalogue.
    // True names get no command of their own.
    const auto it = state.appCatalogue.find(name);
    if (it != state.appCatalogue.end()) {
        for (const auto& exe : it->second.exeNames) channel.removeExeName(exe);
    }
    return true;
}

// An empty set is still written, as an empty array, so dropping the last program is remembered.
bool saveSelection(const std::string& path, const AppMap& chosen) {
    const bool saved = writeFileAtomically(path, scrambleText(chosenNamesText(chosen)));
    if (!saved) platform::debugOutput("cannot write " + path);
    return saved;
}

std::string loadSelection(const std::string& path) {
    const auto text = readWholeFile(path);
    return text ? unscrambleText(*text) : std::string();
}

std::string selectionFilePath() { return platform::joinPath(appFolder(), "brevornproxy.txt"); }

// Call this before loadAppCatalogue, which reads the names stored here.
void loadSelectionIntoState() { ClientState::instance().chosenAppNames = loadSelection(selectionFilePath()); }

bool saveSelectionFromState() {
    // A run whose catalogue never loaded has restored nothing: writing its empty set would
    // throw the user's saved choice away.
    if (!g_selectionSettled) return true;
    return saveSelection(selectionFilePath(), ClientState::instance().chosenApps);
}

// For code that changes chosenApps without going through addChosenApp or removeChosenApp.
void markSelectionChanged() { g_selectionSettled = true; }

bool selectionMayBeSaved() { return g_selectionSettled; }

// The flag lasts as long as the process, so without this one test's load would affect the next.
void resetSelectionTracking() { g_selectionSettled = false; }

}  // namespace norvela
