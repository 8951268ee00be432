// Who the pay page's helper runs as. The helper shows hostile web content; the web engine
// refuses its sandbox to the superuser, so a client started as root (through sudo or
// pkexec) starts the helper as the desktop user who invoked it, with the sandbox on, and
// starts nothing when no such user is known.
#pragma once

#include <QString>

class QProcess;

namespace norvela {

// Sets up the process, before it is started, to run as the user it must run as: nothing
// to do for an ordinary user; for the superuser, the invoking user (SUDO_UID and
// SUDO_GID, else PKEXEC_UID) with that user's groups only and a home, a runtime folder
// and the display's authority file they can reach. False, with the reason, when the
// helper must not be started at all.
// A folder it makes for the helper (a home for a user with none, the authority file's
// copy) is removed, with all in it, when the process object goes, after the helper ended.
bool prepareHelperUser(QProcess& process, QString* error);

// Removes a folder made for the helper's user (uid): what is in it is removed without
// following links, and only what that user owns.
void removeMadeFolder(const QString& path, unsigned uid);

}  // namespace norvela
