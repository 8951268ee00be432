// A request from outside to end the client (SIGTERM, SIGINT) as something the event loop
// can watch, so the normal exit sequence runs instead of the process just dying.
#pragma once

namespace norvela::platform {

// Installs the handlers once and returns a descriptor that becomes readable (one byte per
// request) whenever such a request arrives; -1 where the platform delivers these requests
// through the window system instead.
int terminationRequestFd();
// Empties the descriptor once the loop has seen it readable; returns the requests taken.
int takeTerminationRequests();

}  // namespace norvela::platform
