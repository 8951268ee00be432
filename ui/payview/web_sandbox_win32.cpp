#include "ui/payview/web_sandbox.h"

#include <QtGlobal>

namespace norvela {

// The engine runs sandboxed for administrators on Windows too.
bool prepareWebSandbox()
{
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    return true;
}

}  // namespace norvela
