// The window's calls into the engine channel, kept in a file of their own: the channel's
// header and the Qt headers cannot meet in one translation unit (it has a member named
// like a Qt keyword macro).
#pragma once

#include <cstdint>

namespace norvela {

class EngineWindow;

void engineSetWindow(EngineWindow* window);
// Starts the channel's receive and send threads.
void engineStart();
// Stops the channel's threads and frees its socket; the first step of the exit sequence.
void engineShutdown();
void engineDispatch(std::uintptr_t wParam, std::intptr_t lParam);
void engineQueryProcesses();
void engineKillProcessTree(std::uint32_t pid);
// Stops the running engine and starts it with the account and the chosen programs.
void engineRestart();
// The line catalogue of the process: saved region choice, line lists, time-line reload.
void engineLoadSavedRegionChoice();
void engineSaveRegionChoice();
void engineLoadLineLists(int storedLineType);
void engineReloadTimeLines();

}  // namespace norvela
