// The web engine's sandbox: on for every user; off only where the engine refuses to
// start with it (as the superuser, as in CI containers).
#pragma once

namespace norvela {

// True when the engine will not run with its sandbox for this process.
bool webSandboxRefused();
// Switches the sandbox off for this process when webSandboxRefused(); must run before
// the first web view is made. Repeated calls do nothing more.
void prepareWebSandbox();

}  // namespace norvela
