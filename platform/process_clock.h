// How long ago this process started, as the system recorded its start (not when main ran):
// start-up figures then include the loader's and the libraries' share.
#pragma once

#include <cstdint>
#include <optional>

namespace norvela::platform {

// Milliseconds from the process's creation to now; nullopt when the system does not say.
std::optional<std::int64_t> processAgeMilliseconds();

}  // namespace norvela::platform
