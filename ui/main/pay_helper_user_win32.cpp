// Windows: the helper runs as the client's own user; the web engine keeps its sandbox
// there for every user, elevated or not. QProcess starts it with handle inheritance on:
// the start is narrowed to the three standard handles QProcess made for it, so no other
// handle of the client (files, sockets, other children's pipes) reaches the helper
// (platform/win32_handles.h).
#include "ui/main/pay_helper_user.h"

#include "platform/win32_handles.h"

#include <QProcess>

#include <memory>
#include <optional>

namespace norvela {

bool prepareHelperUser(QProcess& process, QString*)
{
    // Lives with the process object's modifier, so until CreateProcessW has returned.
    auto inherit = std::make_shared<std::optional<platform::InheritOnly>>();
    process.setCreateProcessArgumentsModifier([inherit](QProcess::CreateProcessArguments* args) {
        const STARTUPINFOW& base = *args->startupInfo;
        inherit->emplace(base, std::vector<HANDLE>{base.hStdInput, base.hStdOutput, base.hStdError});
        args->startupInfo = (*inherit)->startupInfo();
        args->flags |= (*inherit)->creationFlags();
        args->inheritHandles = (*inherit)->inheritHandles();
    });
    return true;
}

void removeMadeFolder(const QString&, unsigned)
{
    // No folder is made for the helper here.
}

}  // namespace norvela
