#include "ui/main/engine_link.h"

#include "app/start_options.h"
#include "engine/engine_channel.h"
#include "engine/engine_process.h"
#include "engine/line_catalogue.h"
#include "engine/line_loading.h"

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

void engineLoadLineLists(int storedLineType)
{
    // Until the line page has lists of its own to rebuild, putting the kind in force is
    // the whole final step; the catalogue guards itself, so the loader thread may do it.
    LineLoadHooks hooks = serviceLineLoadHooks();
    hooks.switchLineType = [](int type) { LineCatalogue::instance().setCurrentType(type); };
    loadAllLineLists(LineCatalogue::instance(), hooks, storedLineType);
}

void engineReloadTimeLines()
{
    refreshTimeLines(LineCatalogue::instance(), serviceLineLoadHooks());
}

}  // namespace norvela
