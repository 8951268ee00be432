#include "ui/main/engine_link.h"

#include "engine/engine_channel.h"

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

}  // namespace norvela
