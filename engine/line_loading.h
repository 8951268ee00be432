// Loading the three line lists from the service into the catalogue: the full load at
// start-up and on the refresh button, and the hourly reload of the time lines.
#pragma once

#include "engine/line_catalogue.h"

#include <functional>
#include <string>

namespace norvela {

struct LineLoadHooks {
    // The reply text (UTF-8) of a kind's list request; the request's own retry rule applies.
    std::function<std::string(int type)> fetchList;
    // The engine channel's clear-line-list operation: drops its copy of the old lines.
    std::function<void()> clearLineList;
    // Final step of a full load, the kind in force with the forced flag. It rebuilds the
    // page, so the caller runs it on the window's thread (the start-up loader hands it over
    // with a blocking message and waits).
    std::function<void(int type)> switchLineType;
    // After the hourly reload while the time lines are in force: rebuild the page's lists.
    std::function<void()> rebuildPage;
};

// fetchList and clearLineList wired to the service and the process's engine channel; the
// window adds switchLineType and rebuildPage.
LineLoadHooks serviceLineLoadHooks();

// Returns true when all three kinds were requested and the kind in force was applied;
// false when a reply had "ret" not 0 (one debug-log line with the kind's prefix).
bool loadAllLineLists(LineCatalogue& catalogue, const LineLoadHooks& hooks, int storedLineType);
// Reloads kind 2, carrying its committed province and city names over.
void refreshTimeLines(LineCatalogue& catalogue, const LineLoadHooks& hooks);

}  // namespace norvela
