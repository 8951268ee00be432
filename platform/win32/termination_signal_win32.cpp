// On Windows the end of the session reaches the client as window messages, which Qt turns
// into commitDataRequest; there is no signal to watch.
#include "platform/termination_signal.h"

namespace norvela::platform {

int terminationRequestFd() { return -1; }

int takeTerminationRequests() { return 0; }

}  // namespace norvela::platform
