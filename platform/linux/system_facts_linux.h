// Readers behind the Linux machine facts, kept apart so tests can feed them sample texts.
#pragma once

#include <string>
#include <string_view>

namespace norvela::platform::linux_facts {

// NAME of an os-release text and the major part of its VERSION_ID ("Ubuntu 22" for
// 22.04.4), quotes and escapes removed; NAME alone without a version; "" without a NAME.
std::string osNameFromOsRelease(std::string_view osRelease);
// The first processor's model name in a /proc/cpuinfo text ("" when none is given).
std::string cpuModelFromCpuInfo(std::string_view cpuInfo);
// Processor type text for a machine architecture as uname reports it.
std::string cpuTypeFromArchitecture(std::string_view machine);
// Description of one PCI function from its class, vendor and device words as the files
// under /sys/bus/pci/devices show them ("0x030000", "0x1234", "0x1111"); "" when the
// class is not a display controller.
std::string displayAdapterText(std::string_view classWord, std::string_view vendor, std::string_view device);

}  // namespace norvela::platform::linux_facts
