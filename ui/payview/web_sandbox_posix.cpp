#include "ui/payview/web_sandbox.h"

#include <QByteArray>
#include <QtGlobal>

#include <unistd.h>

namespace norvela {

bool webSandboxRefused()
{
    return geteuid() == 0;
}

void prepareWebSandbox()
{
    if (webSandboxRefused()) qputenv("QTWEBENGINE_DISABLE_SANDBOX", QByteArrayLiteral("1"));
}

}  // namespace norvela
