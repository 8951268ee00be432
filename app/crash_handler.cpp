/*
 * Installs the platform's crash handler with appFolder() as the dump folder.
 */
#include "app/crash_handler.h"

#include "app/app_folder.h"
#include "platform/crash_dump.h"

namespace norvela {

bool installCrashHandler() { return platform::installCrashHandler(appFolder(), kCrashDumpPrefix); }

}  // namespace norvela
