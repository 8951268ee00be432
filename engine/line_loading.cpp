/*
 * Turns the service's list replies into provinces in the catalogue. A reply parses its text and
 * builds the provinces in its constructor, which fetchLineReplies runs on the asking thread, so
 * loadOne can just move the finished vector in. Both loads clear the old lines before fetching,
 * then act on loadOne's result: Refused ends the load, while Unparsable lets it go on.
 */
#include "engine/line_loading.h"

#include "app/debug_log.h"
#include "engine/engine_channel.h"
#include "engine/json_util.h"
#include "service/endpoints.h"
#include "service/http_transport.h"

#include <thread>

namespace norvela {
namespace {

enum class ListReply { Unparsable, Refused, Loaded };

bool refused(const Json::Value& value) { return json::toInt(json::member(value, "ret")) != 0; }

ListReply loadOne(LineCatalogue& catalogue, const LineLoadHooks& hooks, int type, bool logFailures) {
    const LineListReply reply = hooks.fetchList ? hooks.fetchList(type) : LineListReply();
    // A count of 1 means no copy of the reply shares the vector, so moving from it empties nobody
    // else's provinces. With a second holder the text is parsed again below, because the
    // constructor has already reset the value.
    if (reply.provinces && reply.provinces.use_count() == 1) {
        // Made only from a list the service gave; a copy's holders read the text again.
        catalogue.loadLineList(type, std::move(*reply.provinces));
        return ListReply::Loaded;
    }
    std::optional<Json::Value> reread;
    if (!reply.value && reply.provinces) reread = json::parse(reply.text);
    const auto& value = reply.value ? reply.value : reread;
    if (!value || !value->isObject()) {
        if (logFailures) writeDebugLog(reply.text);
        return ListReply::Unparsable;
    }
    if (refused(*value)) {
        // The reply is UTF-8 already, as the debug log wants it.
        if (logFailures) writeDebugLog(std::string(lineListLogPrefix(type)) + json::toText(json::member(*value, "msg")));
        return ListReply::Refused;
    }
    catalogue.loadLineList(type, *value);
    return ListReply::Loaded;
}

}  // namespace

LineListReply::LineListReply(std::string replyText) : text(std::move(replyText)), value(json::parse(text)) {
    // A refused reply keeps its value, since loadOne still reads "msg" from it for the log.
    if (value && value->isObject() && !refused(*value)) {
        provinces = std::make_shared<std::vector<std::unique_ptr<RegionEntry>>>(parseLineList(*value));
        value.reset();
    }
}

std::map<int, LineListReply> fetchLineReplies(const std::function<std::string(int type)>& fetch,
                                              const std::vector<int>& kinds, const std::atomic<bool>* stop) {
    // Sized before the threads start, so each thread writes only its own slot and needs no lock;
    // the joins finish before the slots are read. A kind listed twice is fetched twice, and the
    // later slot wins in the map.
    std::vector<LineListReply> replies(kinds.size());
    std::vector<std::thread> askers;
    askers.reserve(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
        askers.emplace_back([&fetch, &replies, &kinds, stop, i] {
            std::optional<ScopedTransferStop> ends;
            if (stop) ends.emplace(*stop);
            replies[i] = LineListReply(fetch ? fetch(kinds[i]) : std::string());
        });
    }
    for (auto& asker : askers) asker.join();
    std::map<int, LineListReply> byKind;
    for (size_t i = 0; i < kinds.size(); ++i) byKind[kinds[i]] = std::move(replies[i]);
    return byKind;
}

LineLoadHooks serviceLineLoadHooks() {
    LineLoadHooks hooks;
    hooks.fetchList = [](int type) { return requestLineList(type); };
    hooks.clearLineList = [] { EngineChannel::instance().clearLineList(); };
    return hooks;
}

bool loadAllLineLists(LineCatalogue& catalogue, const LineLoadHooks& hooks, int storedLineType) {
    if (hooks.clearLineList) hooks.clearLineList();
    catalogue.clearAll();
    for (int type : {GameLines, TimeLines, StaticLines}) {
        // If the second kind is refused, the first stays loaded, the third is not requested and
        // the line type is not switched.
        if (loadOne(catalogue, hooks, type, true) == ListReply::Refused) return false;
    }
    if (hooks.switchLineType) hooks.switchLineType(lineTypeInForce(storedLineType));
    return true;
}

void refreshTimeLines(LineCatalogue& catalogue, const LineLoadHooks& hooks) {
    if (hooks.clearLineList) hooks.clearLineList();
    catalogue.clearTimeLines();
    if (loadOne(catalogue, hooks, TimeLines, false) == ListReply::Refused) return;
    if (catalogue.currentType() == TimeLines) {
        if (hooks.clearLineList) hooks.clearLineList();
        if (hooks.rebuildPage) hooks.rebuildPage();
    }
}

}  // namespace norvela
