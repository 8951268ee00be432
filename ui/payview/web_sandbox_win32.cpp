#include "ui/payview/web_sandbox.h"

namespace norvela {

// The engine runs sandboxed for administrators on Windows too.
bool webSandboxRefused()
{
    return false;
}

void prepareWebSandbox() {}

}  // namespace norvela
