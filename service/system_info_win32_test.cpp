// The device identifier from this Windows system's own facts, as the 32-bit client sees
// them (run under Wine by the Windows cross build).
#include "platform/system_facts.h"
#include "service/system_info.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace norvela {
namespace {

TEST(SystemFactsWin32, ThirtyTwoBitViewGivesTheWorkstationEditionAndAStableIdentifier) {
    const platform::SystemFacts facts = platform::gatherSystemFacts();
    ASSERT_TRUE(facts.windows.has_value());
    const platform::WindowsFacts& f = *facts.windows;
    EXPECT_EQ(f.platformId, 2u);  // the NT family
    const MachineDescription d = describeMachine(facts);
    // The client ships as a 32-bit program: it sees an x86 machine even on 64-bit Windows,
    // and the naming rules then give a workstation "Professional", as on the users'
    // Windows 10 Pro. (The 64-bit build only runs where 32-bit programs cannot.)
    if (sizeof(void*) == 4) EXPECT_EQ(f.processorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
    if (sizeof(void*) == 4 && f.productType == VER_NT_WORKSTATION && f.extendedVersion) {
        const std::u16string suffix = u"Professional";
        ASSERT_GE(d.osName.size(), suffix.size());
        EXPECT_EQ(d.osName.substr(d.osName.size() - suffix.size()), suffix);
    }
    const std::string id = computeDeviceId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(computeDeviceId(), id);
}

}  // namespace
}  // namespace norvela
