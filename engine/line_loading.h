// Loading the three line lists from the service into the catalogue: the full load at
// start-up and on the refresh button, and the hourly reload of the time lines.
#pragma once

#include "engine/line_catalogue.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvela {

// A kind's list reply: its text (UTF-8) and, when it reads as JSON, its value. Made from the
// text, it is read at once, so whoever fetches can also do the reading off the window's
// thread (a game-line list is thousands of rows).
// A list the service gave ("ret" 0) is also turned into its provinces here, so the window's
// thread only puts them in the catalogue (shared, so a reply can ride in a copyable task;
// the catalogue takes them once). Such a reply lets its value go at once, where it was read:
// freeing a tree of thousands of rows took the window's thread milliseconds. A copy that
// does not hold the provinces alone reads the text again.
struct LineListReply {
    LineListReply() = default;
    LineListReply(std::string replyText);  // NOLINT: a fetched text is a reply
    std::string text;
    std::optional<Json::Value> value;
    std::shared_ptr<std::vector<std::unique_ptr<RegionEntry>>> provinces;
};

struct LineLoadHooks {
    // The reply of a kind's list request; the request's own retry rule applies.
    std::function<LineListReply(int type)> fetchList;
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

// Asks for the given kinds at once, one thread each, and reads every reply on its own
// thread. `stop`, when given, ends their transfers as it ends the caller's.
std::map<int, LineListReply> fetchLineReplies(const std::function<std::string(int type)>& fetch,
                                              const std::vector<int>& kinds, const std::atomic<bool>* stop = nullptr);

// Returns true when all three kinds were requested and the kind in force was applied;
// false when a reply had "ret" not 0 (one debug-log line with the kind's prefix).
bool loadAllLineLists(LineCatalogue& catalogue, const LineLoadHooks& hooks, int storedLineType);
// Reloads kind 2, carrying its committed province and city names over.
void refreshTimeLines(LineCatalogue& catalogue, const LineLoadHooks& hooks);

}  // namespace norvela
