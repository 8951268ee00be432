// The web engine's sandbox: on, always. The engine refuses it to the superuser, so the
// helper does not run as the superuser at all (a client run as root starts it as the
// desktop user who invoked it).
#pragma once

namespace norvela {

// True when this process may show web content with the sandbox on; false, with the
// reason on standard error, when it must end instead (it runs as the superuser). Must
// run before the first web view is made.
bool prepareWebSandbox();

}  // namespace norvela
