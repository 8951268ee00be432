/*
 * Turns the facts gathered about a machine into five texts and hashes them into one identifier.
 * computeDeviceId gathers the facts, describeMachine applies the Windows naming rules or copies
 * the portable texts, and deviceIdOf joins the result and takes its MD5. For the NT family,
 * osNameOf puts ntNameByVersion and ntEdition together. No state is kept between calls. The
 * literals are hashed as they stand, so changing even a space in one gives the machines that use
 * it a different identifier.
 */
#include "service/system_info.h"

#include "common/md5.h"
#include "common/text_codec.h"


namespace norvela {
namespace {

constexpr std::uint16_t kArchIa64 = 6;
constexpr std::uint16_t kArchAmd64 = 9;
constexpr std::uint8_t kWorkstation = 1;
constexpr std::uint8_t kDomainController = 2;
constexpr std::uint8_t kServer = 3;
// Single bits of suiteMask, so one mask can carry several: 0x82 has both enterprise and datacenter
// set, and the order of the tests in ntEdition decides which name wins.
constexpr std::uint16_t kSuiteEnterprise = 0x2;
constexpr std::uint16_t kSuiteDatacenter = 0x80;
constexpr std::uint16_t kSuitePersonal = 0x200;
constexpr std::uint16_t kSuiteBlade = 0x400;

// Folds only a to z, by subtracting 32, so the outcome does not depend on the locale; other
// characters must match exactly.
bool equalsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// The name "replaced by the single character whose code is" a number: a code of 0 ends
// the text at once, so the name is then empty.
std::u16string singleCharacter(std::uint32_t code) {
    // Only the low 16 bits count: 0x10000 + 1381 gives character 1381.
    const auto c = static_cast<char16_t>(code & 0xFFFF);
    return c == 0 ? std::u16string() : std::u16string(1, c);
}

// The names end in a space because ntEdition's text is appended directly; Windows 7 is the
// exception, hence "Windows 7Professional". A version not listed, such as 6.2, gives an empty
// name, so osName is then the edition alone.
std::u16string ntNameByVersion(const platform::WindowsFacts& f) {
    const auto major = f.majorVersion;
    const auto minor = f.minorVersion;
    if (major == 6 && minor == 0)
        return f.productType == kWorkstation ? u"Windows Vista " : u"Windows Server \"Longhorn\" ";
    if (major == 6 && minor == 1) return u"Windows 7";
    if (major == 5 && minor == 2) {
        if (f.serverR2) return u"Microsoft Windows Server 2003 \"R2\" ";
        if (f.productType == kWorkstation && f.processorArchitecture == kArchAmd64)
            return u"Microsoft Windows XP Professional x64 Edition ";
        return u"Microsoft Windows Server 2003, ";
    }
    if (major == 5 && minor == 1) return u"Microsoft Windows XP ";
    if (major == 5 && minor == 0) return u"Microsoft Windows 2000 ";
    if (major <= 4) return u"Microsoft Windows NT ";
    return {};
}

// An AMD64 workstation matches neither branch below and gets no edition; for 5.2 without serverR2
// its name already says Professional x64 Edition.
std::u16string ntEdition(const platform::WindowsFacts& f) {
    const auto suite = f.suiteMask;
    const bool v52 = f.majorVersion == 5 && f.minorVersion == 2;
    if (f.productType == kWorkstation && f.processorArchitecture != kArchAmd64) {
        if (f.majorVersion == 4) return u"Workstation 4.0";
        if (suite & kSuitePersonal) return u"Home Edition";
        return u"Professional";
    }
    if (f.productType == kServer || f.productType == kDomainController) {
        if (v52 && f.processorArchitecture == kArchIa64) {
            if (suite & kSuiteDatacenter) return u"Datacenter Edition for Itanium-based Systems";
            if (suite & kSuiteEnterprise) return u"Enterprise Edition for Itanium-based Systems";
            return {};
        }
        if (v52 && f.processorArchitecture == kArchAmd64) {
            if (suite & kSuiteDatacenter) return u"Datacenter x64 Edition ";
            if (suite & kSuiteEnterprise) return u"Enterprise x64 Edition ";
            return u"Standard x64 Edition ";
        }
        if (v52) {
            if (suite & kSuiteDatacenter) return u"Datacenter Edition ";
            if (suite & kSuiteEnterprise) return u"Enterprise Edition ";
            if (suite & kSuiteBlade) return u"Web Edition ";
            return u"Standard Edition ";
        }
        if (f.majorVersion == 5 && f.minorVersion == 0) {
            if (suite & kSuiteDatacenter) return u"Datacenter Server ";
            if (suite & kSuiteEnterprise) return u"Advanced Server ";
            return u"Server ";
        }
        // Servers of any version other than 5.2 and 5.0 end here, so 6.0 with product type 3 also
        // gets "Server 4.0 ".
        if (suite & kSuiteEnterprise) return u"Server 4.0, Enterprise Edition ";
        return u"Server 4.0 ";
    }
    return {};
}

std::u16string osNameOf(const platform::WindowsFacts& f) {
    switch (f.platformId) {
    case 0:
        return u"Microsoft Win32s\n";
    case 1: {
        // The release letter is the second character of csdVersion, as in " C"; a shorter text
        // yields a null character, which adds no suffix.
        const char16_t second = f.csdVersion.size() > 1 ? f.csdVersion[1] : u'\0';
        if (f.majorVersion == 4 && f.minorVersion == 0)
            return std::u16string(u"Microsoft Windows 95 ") + (second == u'C' || second == u'B' ? u"OSR2 " : u"");
        if (f.majorVersion == 4 && f.minorVersion == 10)
            return std::u16string(u"Microsoft Windows 98 ") + (second == u'A' || second == u'B' ? u"SE " : u"");
        if (f.majorVersion == 4 && f.minorVersion == 90) return u"Microsoft Windows Millennium Edition\n";
        return {};
    }
    case 2: {
        std::u16string name = ntNameByVersion(f);
        if (f.extendedVersion) {
            name += ntEdition(f);
        } else if (f.productTypeValue) {
            const std::u16string& type = *f.productTypeValue;
            if (equalsNoCase(type, u"WINNT")) name += u"Workstation ";
            else if (equalsNoCase(type, u"LANMANNT")) name += u"Server ";
            else if (equalsNoCase(type, u"SERVERNT")) name += u"Advanced Server ";
            // Replaces all that was built above with one character: minor version 1 gives U+0001,
            // 0 gives an empty name. When productTypeValue is absent, the product name stays.
            name = singleCharacter(f.minorVersion);
        }
        // Runs last and so overrides the extended name as well, leaving only the character for the
        // build number.
        if (f.majorVersion == 4 && equalsNoCase(f.csdVersion, u"Service Pack 6") && f.hotfixQ246009)
            name = singleCharacter(f.buildNumber);
        return name;
    }
    default:
        return {};
    }
}

std::u16string cpuTypeTextOf(std::uint32_t type) {
    switch (type) {
    case 386: return u"Intel 386 processor";
    case 486: return u"Intel 486 Processor";
    case 586: return u"Intel Pentium Processor";
    case 2200: return u"Intel IA64 Processor";
    case 8664: return u"AMD X8664 Processor";
    default: return u"\u672A\u77E5";  // 未知
    }
}

}  // namespace

MachineDescription describeWindowsMachine(const platform::WindowsFacts& f) {
    MachineDescription d;
    d.osName = osNameOf(f);
    if (f.platformId == 2 && f.extendedVersion) {
        // "Service Pack " losing as many leading characters as the major number (the
        // number itself never appears); past its length the text is simply empty.
        const std::u16string base = u"Service Pack ";
        // The base has 13 characters: major 1 gives "ervice Pack ", 12 a single space, 13 or more
        // nothing. Without the bound, substr would throw from 14 up.
        d.servicePackText = f.servicePackMajor < base.size() ? base.substr(f.servicePackMajor) : std::u16string();
    }
    if (f.processorKeyOpened) {
        // The name had to fit a 50-character buffer with its terminator.
        if (f.processorNameString && f.processorNameString->size() < 50) d.cpuName = *f.processorNameString;
        d.cpuTypeText = cpuTypeTextOf(f.processorType);
    }
    if (f.deviceKeysOpened && f.videoServiceFound) {
        for (const auto& device : f.videoDevices) {
            // An unopened device ends the list, so later ones are ignored, whereas a device with a
            // friendly name is merely skipped.
            if (!device.opened) break;
            if (!device.friendlyName && device.deviceDesc) d.displayText += *device.deviceDesc;
        }
    }
    return d;
}

MachineDescription describeMachine(const platform::SystemFacts& facts) {
    if (facts.windows) return describeWindowsMachine(*facts.windows);
    MachineDescription d;
    d.osName = facts.portable.osName;
    d.cpuName = facts.portable.cpuName;
    d.cpuTypeText = facts.portable.cpuTypeText;
    d.displayText = facts.portable.displayText;
    return d;
}

std::string deviceIdOf(const MachineDescription& d) {
    // The order of the fields is part of what is hashed, so swapping two different texts changes
    // the identifier.
    const std::u16string joined = d.osName + d.servicePackText + d.cpuName + d.cpuTypeText + d.displayText;
    return md5Hex(wideToAnsi(joined));
}

std::string computeDeviceId() { return deviceIdOf(describeMachine(platform::gatherSystemFacts())); }

}  // namespace norvela
