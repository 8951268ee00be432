/*
 * Free functions that pass the window's requests on to three process-wide objects: the channel,
 * the engine process and the line catalogue. They hold no state of their own, so whatever must
 * last between calls lives in those singletons. Choosing or dropping a program goes through
 * helpers that are given the channel as an argument.
 */
#include "ui/main/engine_link.h"

#include "app/message_bus.h"
#include "app/start_options.h"
#include "engine/app_catalogue.h"
#include "engine/engine_channel.h"
#include "engine/engine_process.h"
#include "engine/line_catalogue.h"
#include "engine/line_loading.h"

#include <memory>

namespace norvela {

void engineSetWindow(EngineWindow* window)
{
    EngineChannel::instance().setWindow(window);
}

void engineStart()
{
    EngineChannel::instance().start();
}

void engineShutdown()
{
    EngineChannel::instance().shutdown();
}

void engineDispatch(std::uintptr_t wParam, std::intptr_t lParam)
{
    EngineChannel::instance().dispatch(wParam, lParam);
}

void engineQueryProcesses()
{
    EngineChannel::instance().queryProcesses();
}

void engineKillProcessTree(std::uint32_t pid)
{
    EngineChannel::instance().killProcessTree(pid);
}

void engineRestart()
{
    // The start parameters are built afresh on each call, so a restart picks up the state and test
    // mode of that moment.
    EngineProcess::instance().restartAsync(engineParamsFromState(testMode()));
}

void engineLoadSavedRegionChoice()
{
    LineCatalogue::instance().loadSavedFilter();
}

void engineSaveRegionChoice()
{
    LineCatalogue::instance().saveFilter();
}

void engineAddLines(const std::vector<LineInfo>& lines)
{
    EngineChannel::instance().addLines(lines);
}

void engineRemoveLines(const std::vector<LineInfo>& lines)
{
    EngineChannel::instance().removeLines(lines);
}

void engineClearLineList()
{
    EngineChannel::instance().clearLineList();
}

bool engineAddChosenApp(const std::string& name)
{
    return addChosenApp(name, EngineChannel::instance());
}

bool engineRemoveChosenApp(const std::string& name)
{
    return removeChosenApp(name, EngineChannel::instance());
}

void engineRemoveExeNames(const std::vector<std::string>& exeNames)
{
    // An empty list makes no call, and a name listed twice is passed twice.
    for (const auto& exe : exeNames) EngineChannel::instance().removeExeName(exe);
}

std::vector<std::string> engineRegisteredNames()
{
    const auto names = EngineChannel::instance().registeredNames();
    // The caller gets its own copy, which later registrations do not change.
    return {names.begin(), names.end()};
}

void engineReportStartErrorsToWindow(unsigned message)
{
    // The message number is captured by value because the handler outlives this call.
    EngineProcess::instance().setStartErrorHandler([message](const std::string& text) {
        // The text travels with the message; the bus frees it when no window takes it.
        MessageBus::instance().post(message, std::make_unique<std::string>(text));
    });
}

}  // namespace norvela
