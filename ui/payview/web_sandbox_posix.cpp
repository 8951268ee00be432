#include "ui/payview/web_sandbox.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>
#include <unistd.h>

namespace norvela {

bool prepareWebSandbox()
{
    if (::geteuid() == 0 || ::getuid() == 0) {
        std::fputs("norvela-payview: refusing to show web content as the superuser\n", stderr);
        return false;
    }
    // Set from outside, it would take the sandbox away from every page.
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    return true;
}

}  // namespace norvela
