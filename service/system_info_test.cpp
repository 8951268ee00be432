/*
 * Pins the exact texts that make up the device identifier, and the digest made from them. The
 * Windows rules are pure functions of a WindowsFacts value, so those tests start from
 * windows10Pro, change a few fields and run on any system. The Linux readers are likewise given
 * file contents as strings instead of reading the machine. Only the last test gathers real facts,
 * and it checks the form and repeatability of the identifier, not its value. A failure in the
 * exact texts means that identifiers of existing installs would change.
 */
#include "service/system_info.h"

#include "common/md5.h"
#include "common/text_codec.h"
#include "platform/linux/system_facts_linux.h"

#include <gtest/gtest.h>

namespace norvela {
namespace {

using platform::WindowsDisplayDevice;
using platform::WindowsFacts;

// A 32-bit process on Windows 10 Pro without a manifest entry for it.
WindowsFacts windows10Pro() {
    // Version 6.2 matches no product name and a 32-bit workstation without the 0x200 suite bit is
    // "Professional", so that word is the whole osName of this baseline. Fields not set here keep
    // their defaults; the expected texts need extendedVersion, processorKeyOpened and
    // deviceKeysOpened to be true.
    WindowsFacts f;
    f.platformId = 2;
    f.majorVersion = 6;
    f.minorVersion = 2;
    f.buildNumber = 9200;
    f.productType = 1;
    f.suiteMask = 0x100;
    f.processorArchitecture = 0;
    f.processorType = 586;
    f.processorNameString = u"Intel(R) Core(TM) i5-8400 CPU @ 2.80GHz";
    f.videoServiceFound = true;
    // The missing friendly name is what lets the description through to displayText.
    f.videoDevices = {WindowsDisplayDevice{true, std::nullopt, u"NVIDIA GeForce GTX 1060 6GB"}};
    return f;
}

struct NamingCase {
    const char* what;
    WindowsFacts facts;
    std::u16string osName;
    std::u16string servicePack;
};

// Takes the facts by value, so change works on a copy and the shared baseline stays as it was for
// the next row.
WindowsFacts with(WindowsFacts f, auto change) {
    change(f);
    return f;
}

TEST(WindowsNaming, OsNameAndServicePackTable) {
    const WindowsFacts w10 = windows10Pro();
    // Fields a row does not mention come from the baseline, so a row without productType is a
    // workstation. The service pack column follows servicePackMajor alone: 6 drops "Servic" and
    // leaves "e Pack ", while csdVersion has no effect on it. Mask 0x82 carries two suite bits to
    // show that datacenter wins, and build 0x10000 + 1381 shows that the high bits are cut off.
    const std::vector<NamingCase> cases = {
        {"Windows 10 Pro", w10, u"Professional", u"Service Pack "},
        {"home suite", with(w10, [](auto& f) { f.suiteMask = 0x200; }), u"Home Edition", u"Service Pack "},
        {"Windows 7 SP1", with(w10, [](auto& f) { f.minorVersion = 1; f.servicePackMajor = 1; f.csdVersion = u"Service Pack 1"; }),
         u"Windows 7Professional", u"ervice Pack "},
        {"Vista workstation", with(w10, [](auto& f) { f.minorVersion = 0; f.servicePackMajor = 2; }),
         u"Windows Vista Professional", u"rvice Pack "},
        {"Longhorn server", with(w10, [](auto& f) { f.minorVersion = 0; f.productType = 3; }),
         u"Windows Server \"Longhorn\" Server 4.0 ", u"Service Pack "},
        {"XP SP3", with(w10, [](auto& f) { f.majorVersion = 5; f.minorVersion = 1; f.servicePackMajor = 3; }),
         u"Microsoft Windows XP Professional", u"vice Pack "},
        {"XP x64", with(w10, [](auto& f) { f.majorVersion = 5; f.minorVersion = 2; f.processorArchitecture = 9; }),
         u"Microsoft Windows XP Professional x64 Edition ", u"Service Pack "},
        {"2003 R2 enterprise", with(w10, [](auto& f) { f.majorVersion = 5; f.minorVersion = 2; f.serverR2 = true; f.productType = 3; f.suiteMask = 0x2; }),
         u"Microsoft Windows Server 2003 \"R2\" Enterprise Edition ", u"Service Pack "},
        {"2003 web", with(w10, [](auto& f) { f.majorVersion = 5; f.minorVersion = 2; f.productType = 3; f.suiteMask = 0x400; }),
         u"Microsoft Windows Server 2003, Web Edition ", u"Service Pack "},
        {"2003 itanium plain", with(w10, [](auto& f) { f.majorVersion = 5; f.minorVersion = 2; f.productType = 2; f.processorArchitecture = 6; }),
         u"Microsoft Windows Server 2003, ", u"Service Pack "},
        {"2003 x64 datacenter", with(w10, [](auto& f) { f.majorVersion = 5; f.minorVersion = 2; f.productType = 3; f.processorArchitecture = 9; f.suiteMask = 0x82; }),
         u"Microsoft Windows Server 2003, Datacenter x64 Edition ", u"Service Pack "},
        {"2000 advanced", with(w10, [](auto& f) { f.majorVersion = 5; f.minorVersion = 0; f.productType = 3; f.suiteMask = 0x2; }),
         u"Microsoft Windows 2000 Advanced Server ", u"Service Pack "},
        {"NT4 workstation", with(w10, [](auto& f) { f.majorVersion = 4; f.minorVersion = 0; }),
         u"Microsoft Windows NT Workstation 4.0", u"Service Pack "},
        {"service pack past the text", with(w10, [](auto& f) { f.servicePackMajor = 20; }), u"Professional", u""},
        {"service pack 13", with(w10, [](auto& f) { f.servicePackMajor = 13; }), u"Professional", u""},
        {"no extended fields, registry unreadable", with(w10, [](auto& f) { f.extendedVersion = false; f.majorVersion = 5; f.minorVersion = 1; }),
         u"Microsoft Windows XP ", u""},
        {"no extended fields, registry read", with(w10, [](auto& f) { f.extendedVersion = false; f.majorVersion = 5; f.minorVersion = 1; f.productTypeValue = u"winnt"; }),
         u"\u0001", u""},
        {"no extended fields, minor 0", with(w10, [](auto& f) { f.extendedVersion = false; f.majorVersion = 5; f.minorVersion = 0; f.productTypeValue = u"WINNT"; }),
         u"", u""},
        {"NT4 SP6 with hotfix", with(w10, [](auto& f) { f.majorVersion = 4; f.minorVersion = 0; f.buildNumber = 0x10000 + 1381; f.csdVersion = u"service pack 6"; f.hotfixQ246009 = true; f.servicePackMajor = 6; }),
         std::u16string(1, char16_t(1381)), u"e Pack "},
        {"Win32s", with(w10, [](auto& f) { f.platformId = 0; }), u"Microsoft Win32s\n", u""},
        {"95 OSR2", with(w10, [](auto& f) { f.platformId = 1; f.majorVersion = 4; f.minorVersion = 0; f.csdVersion = u" C"; }),
         u"Microsoft Windows 95 OSR2 ", u""},
        {"98 SE", with(w10, [](auto& f) { f.platformId = 1; f.majorVersion = 4; f.minorVersion = 10; f.csdVersion = u" A "; }),
         u"Microsoft Windows 98 SE ", u""},
        {"98 short csd", with(w10, [](auto& f) { f.platformId = 1; f.majorVersion = 4; f.minorVersion = 10; f.csdVersion = u"A"; }),
         u"Microsoft Windows 98 ", u""},
        {"Me", with(w10, [](auto& f) { f.platformId = 1; f.majorVersion = 4; f.minorVersion = 90; }),
         u"Microsoft Windows Millennium Edition\n", u""},
        {"unknown platform", with(w10, [](auto& f) { f.platformId = 7; }), u"", u""},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the label tells
    // which row failed.
    for (const auto& c : cases) {
        const MachineDescription d = describeWindowsMachine(c.facts);
        EXPECT_EQ(d.osName, c.osName) << c.what;
        EXPECT_EQ(d.servicePackText, c.servicePack) << c.what;
    }
}

TEST(WindowsNaming, ProcessorNameMustFitFiftyCharactersWithTerminator) {
    WindowsFacts f = windows10Pro();
    // 49 characters and the terminator fill the buffer of 50 exactly; one more character and the
    // name is dropped whole, not shortened.
    f.processorNameString = std::u16string(49, u'x');
    EXPECT_EQ(describeWindowsMachine(f).cpuName, std::u16string(49, u'x'));
    f.processorNameString = std::u16string(50, u'x');
    EXPECT_EQ(describeWindowsMachine(f).cpuName, u"");
    // The type text does not depend on the name, so it survives a name that is too long.
    EXPECT_EQ(describeWindowsMachine(f).cpuTypeText, u"Intel Pentium Processor");
    f.processorKeyOpened = false;
    EXPECT_EQ(describeWindowsMachine(f).cpuTypeText, u"");
    // The key must be open again, or each type in the loop would give an empty text.
    f.processorKeyOpened = true;
    for (const auto& [type, text] : std::vector<std::pair<std::uint32_t, std::u16string>>{
             {386, u"Intel 386 processor"}, {486, u"Intel 486 Processor"}, {2200, u"Intel IA64 Processor"},
             {8664, u"AMD X8664 Processor"}, {9999, u"\u672A\u77E5"}}) {
        f.processorType = type;
        EXPECT_EQ(describeWindowsMachine(f).cpuTypeText, text) << type;
    }
}

TEST(WindowsNaming, DisplayAdaptersWithAFriendlyNameAddNothing) {
    WindowsFacts f = windows10Pro();
    f.videoDevices = {WindowsDisplayDevice{true, u"Friendly", u"Desc A"}};
    EXPECT_EQ(describeWindowsMachine(f).displayText, u"");
    // A and C are joined without a separator, B is skipped for its friendly name, and the unopened
    // fourth device ends the walk before the fifth.
    f.videoDevices = {WindowsDisplayDevice{true, std::nullopt, u"A"}, WindowsDisplayDevice{true, u"F", u"B"},
                      WindowsDisplayDevice{true, std::nullopt, u"C"}, WindowsDisplayDevice{false, std::nullopt, std::nullopt},
                      WindowsDisplayDevice{true, std::nullopt, u"after the stop"}};
    EXPECT_EQ(describeWindowsMachine(f).displayText, u"AC");
    // The same devices add nothing once the video service is missing, since the list is then not
    // walked at all.
    f.videoServiceFound = false;
    EXPECT_EQ(describeWindowsMachine(f).displayText, u"");
}

TEST(WindowsNaming, IdentifierIsTheDigestOfTheJoinedTexts) {
    const MachineDescription d = describeWindowsMachine(windows10Pro());
    // The expected string spells out the field order. The space after "Service Pack" belongs to
    // that text, and the other texts run straight into each other.
    EXPECT_EQ(deviceIdOf(d), md5Hex("ProfessionalService Pack Intel(R) Core(TM) i5-8400 CPU @ 2.80GHz"
                                    "Intel Pentium ProcessorNVIDIA GeForce GTX 1060 6GB"));
    // A description with no texts still yields an identifier, the digest of empty input, rather
    // than an error.
    EXPECT_EQ(deviceIdOf(MachineDescription{}), md5Hex(""));
    // The "unknown" text goes in as its code page 936 bytes.
    MachineDescription unknown;
    unknown.cpuTypeText = u"\u672A\u77E5";
    EXPECT_EQ(deviceIdOf(unknown), md5Hex("\xCE\xB4\xD6\xAA"));
}

TEST(LinuxFacts, ReadersTable) {
    using namespace platform::linux_facts;
    // The result is NAME plus the part of VERSION_ID before its first dot; the longer PRETTY_NAME
    // is not used.
    EXPECT_EQ(osNameFromOsRelease("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                                  "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12");
    // A point release is the same system: the identifier must not change with it.
    const std::string ubuntu = "NAME=\"Ubuntu\"\nVERSION=\"22.04.4 LTS (Jammy Jellyfish)\"\nVERSION_ID=\"22.04\"\n"
                               "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\n";
    EXPECT_EQ(osNameFromOsRelease(ubuntu), "Ubuntu 22");
    std::string ubuntu5 = ubuntu;
    // The closing quote in the search text makes it match PRETTY_NAME, since in VERSION a space
    // follows LTS. The 11 replaced characters stop short of that quote, so the line stays well
    // formed.
    ubuntu5.replace(ubuntu5.find("22.04.4 LTS\""), 11, "22.04.5 LTS");
    EXPECT_EQ(osNameFromOsRelease(ubuntu5), osNameFromOsRelease(ubuntu));
    EXPECT_EQ(osNameFromOsRelease("NAME=Fedora\nVERSION=40\nVERSION_ID=40\n"), "Fedora 40");
    // Without VERSION_ID the name stands alone, with no trailing space.
    EXPECT_EQ(osNameFromOsRelease("NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\n"), "Arch Linux");
    // Single quotes enclose the value, so the double quotes inside are kept; the next case has
    // them escaped within double quotes instead.
    EXPECT_EQ(osNameFromOsRelease("NAME='Alpine \"edge\"'\nVERSION_ID=3.20.1\n"), "Alpine \"edge\" 3");
    EXPECT_EQ(osNameFromOsRelease("NAME=\"a \\\"b\\\"\""), "a \"b\"");
    // PRETTY_NAME is no fallback either: without NAME the result is empty.
    EXPECT_EQ(osNameFromOsRelease("PRETTY_NAME=\"Only Pretty 1.2\"\n"), "");
    EXPECT_EQ(osNameFromOsRelease(""), "");
    // The first model name wins, so further processors do not alter the text.
    EXPECT_EQ(cpuModelFromCpuInfo("processor\t: 0\nmodel name\t: AMD EPYC 7B13\nprocessor\t: 1\nmodel name\t: other\n"),
              "AMD EPYC 7B13");
    // Hardware is used here because the text has no model name line.
    EXPECT_EQ(cpuModelFromCpuInfo("processor : 0\nBogoMIPS : 50\nHardware : BCM2835\n"), "BCM2835");
    EXPECT_EQ(cpuModelFromCpuInfo("garbage without colons"), "");
    EXPECT_EQ(cpuTypeFromArchitecture("x86_64"), "AMD X8664 Processor");
    EXPECT_EQ(cpuTypeFromArchitecture("i686"), "Intel Pentium Processor");
    // An architecture without a text of its own is passed through unchanged, while the two above
    // share their wording with the Windows rules.
    EXPECT_EQ(cpuTypeFromArchitecture("aarch64"), "aarch64");
    // The 0x prefixes and line ends are stripped from the ids. Class 0x0300 and 0x0302 select the
    // wording, and 0x0200, which is not a display class, gives an empty text.
    EXPECT_EQ(displayAdapterText("0x030000\n", "0x1234\n", "0x1111\n"), "VGA compatible controller [1234:1111]");
    EXPECT_EQ(displayAdapterText("0x030200", "0x10de", "0x1b80"), "3D controller [10de:1b80]");
    EXPECT_EQ(displayAdapterText("0x020000", "0x8086", "0x100e"), "");
    EXPECT_EQ(displayAdapterText("", "", ""), "");
}

TEST(LinuxFacts, ThisMachineGivesTheSameIdentifierEveryTime) {
    const auto facts = platform::gatherSystemFacts();
    EXPECT_FALSE(facts.portable.osName.empty());
    const std::string id = computeDeviceId();
    // An MD5 digest is 16 bytes, hence 32 hex digits, and they must be lower case.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Each call gathers the facts anew, so a value that varies between calls would show up here.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(computeDeviceId(), id);
}

}  // namespace
}  // namespace norvela
