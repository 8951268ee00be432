// The data side of the program catalogue: the service's programs (games, simulators,
// browsers) with the executable names the engine watches, and the programs the user chose.
// The maps live in ClientState; the window's lists are built from them elsewhere.
#pragma once

#include "app/client_state.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace norvela {

class EngineChannel;

enum AppKind : int { Games = 1, Simulators = 2, Browsers = 3 };

using AppEntry = ClientState::AppEntry;
using AppMap = std::map<std::string, AppEntry>;

// Reads a catalogue reply (UTF-8 text): groups in ascending name order, programs in order,
// texts turned into the ANSI code page; a name seen before keeps its first entry.
// Nothing when the text does not parse or "ret" is not 0 (`retNotZero` tells which).
std::optional<AppMap> parseAppCatalogue(std::string_view replyUtf8, bool* retNotZero = nullptr);

// Puts into `chosen` a copy of every catalogue entry named in the saved choice text (a JSON
// array of names); other names and texts that are not an array choose nothing.
void restoreChosenApps(const std::string& chosenNamesText, const AppMap& catalogue, AppMap& chosen);
// The saved choice text for a chosen set: a JSON array of names in the map's order.
std::string chosenNamesText(const AppMap& chosen);

// A catalogue reply as read (parseAppCatalogue), so the reading can happen off the window's
// thread and the filling on it.
struct AppCatalogueReply {
    std::optional<AppMap> catalogue;
    bool refused = false;  // "ret" was not 0
};
AppCatalogueReply readAppCatalogueReply(std::string_view replyUtf8);

// The start-up loader's step: asks `fetch` for the catalogue reply (up to three times while
// it is empty), fills ClientState.appCatalogue and restores ClientState.chosenApps from
// chosenAppNames. Returns false when "ret" was not 0: then the lists are not to be built.
bool loadAppCatalogue(const std::function<std::string()>& fetch);
// The same step with a reply already read.
bool loadAppCatalogue(AppCatalogueReply reply);
// The same with the service's "/hang/newpc/yx_exe".
bool loadAppCatalogue();

// Choosing and dropping a program (window's thread): the engine is told at once. False when
// nothing changed (unknown name, already chosen / not chosen).
bool addChosenApp(const std::string& name, EngineChannel& channel);
bool removeChosenApp(const std::string& name, EngineChannel& channel);

// The selection file "brevornproxy.txt": the scrambled saved choice text.
bool saveSelection(const std::string& path, const AppMap& chosen);
// The unscrambled text, empty when the file is missing or damaged.
std::string loadSelection(const std::string& path);
// The selection file in the user's folder (appFolder()).
std::string selectionFilePath();
// Window creation: ClientState.chosenAppNames from the selection file.
void loadSelectionIntoState();
// Exit: the selection file beside the program from ClientState.chosenApps, written only
// when this run's catalogue loaded (so the chosen set was really restored) or the user
// changed the choice; otherwise the saved choice is left as it is. True when nothing failed.
bool saveSelectionFromState();
// What decides whether the exit writes the file: set by a catalogue that loaded with "ret"
// 0 and by every change of the choice; cleared by resetSelectionTracking (tests).
void markSelectionChanged();
bool selectionMayBeSaved();
void resetSelectionTracking();

}  // namespace norvela
