// Builds the main window for the program's entry function: constructs CLoginDlg, runs
// its initialisation and hands the window over; the window object lives as long as the
// window and the event loop ends when the window has been closed for good.
#pragma once

#include "ui/main/login_dlg_services.h"

#include <QWidget>

#include <memory>

namespace norvela {

// nullptr when the main layout did not load; the event loop then ends at once.
std::unique_ptr<QWidget> createMainWindow(LoginDlgServices services);

// Application attributes the web view needs before the QApplication exists.
void prepareUiKit();

}  // namespace norvela
