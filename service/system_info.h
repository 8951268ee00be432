// The device identifier by which the service recognises this installation: texts that
// describe the machine, joined and hashed. It is recomputed on every run and must come
// out the same on the same machine for every run and every user.
#pragma once

#include "platform/system_facts.h"

#include <string>

namespace norvela {

struct MachineDescription {
    std::u16string osName;
    std::u16string servicePackText;
    std::u16string cpuName;
    std::u16string cpuTypeText;
    std::u16string displayText;
};

// The naming rules applied to the raw Windows facts, quirks included: the identifiers of
// existing installs depend on them.
MachineDescription describeWindowsMachine(const platform::WindowsFacts& facts);
MachineDescription describeMachine(const platform::SystemFacts& facts);

// MD5 text of the five texts joined without separators in the ANSI code page.
std::string deviceIdOf(const MachineDescription& description);

// Gathers the facts of this machine and returns its identifier.
std::string computeDeviceId();

}  // namespace norvela
