// Whose a native window is: the pay page holds only a window of its own helper, whatever
// id the helper names (an id of another program's window would put that window in the page).
#pragma once

#include <QWindow>

namespace norvela {

enum class WindowOwner { Process, Other, Unknown };

// Whether the window belongs to the process pid, asked of the display server (the X
// server's resource extension; on Windows the system). Unknown where it cannot say.
WindowOwner windowOwner(WId window, qint64 pid);

}  // namespace norvela
