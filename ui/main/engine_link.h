// The window's calls into the engine channel, kept in a file of their own: the channel's
// header and the Qt headers cannot meet in one translation unit (it has a member named
// like a Qt keyword macro).
#pragma once

#include "engine/line_catalogue.h"

#include <cstdint>
#include <string>
#include <vector>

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
// The line catalogue of the process: the saved region choice.
void engineLoadSavedRegionChoice();
void engineSaveRegionChoice();
// The channel's line operations: the lines handed to the engine.
void engineAddLines(const std::vector<LineInfo>& lines);
void engineRemoveLines(const std::vector<LineInfo>& lines);
void engineClearLineList();
// Choosing and dropping a program: the channel is told its names at once (false when
// nothing changed). Dropping by the delete button unregisters the chosen entry's names.
bool engineAddChosenApp(const std::string& name);
bool engineRemoveChosenApp(const std::string& name);
void engineRemoveExeNames(const std::vector<std::string>& exeNames);
std::vector<std::string> engineRegisteredNames();
// Reports the start error of the engine to the window (message kMsgEngineStartFailed).
void engineReportStartErrorsToWindow(unsigned message);

}  // namespace norvela
