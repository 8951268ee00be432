// Linux machine facts: distribution, processor model and architecture, display adapters.
// Only files every user may read are used, so each user gets the same identifier.
#include "platform/system_facts.h"

#include "common/text_codec.h"
#include "platform/linux/system_facts_linux.h"

#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace norvela::platform {
namespace linux_facts {
namespace {

// Fills the operating system, processor and display fields of SystemFacts from text files and
// uname. gatherSystemFacts does the reading and hands the contents to parsers that work on text
// alone. A file that cannot be opened reads as an empty string, which the parsers turn into an
// empty result, so one missing fact does not stop the others. trim matters throughout, as it takes
// off the line break that ends a sysfs word and the padding around cpuinfo keys.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Shell-style value of an os-release line: quotes removed, backslash escapes resolved.
std::string unquote(std::string_view v) {
    v = trim(v);
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const char quote = v.front();
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {
            // Backslashes count inside double quotes only: "a\"b" gives a"b, while single quotes
            // keep them. A backslash at the very end stays as it is.
            if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return std::string(v);
}

// Copies until the end of the file instead of asking for its size first, because files under /proc
// report a size of 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string osNameFromOsRelease(std::string_view osRelease) {
    std::string name;
    std::string versionId;
    size_t pos = 0;
    while (pos < osRelease.size()) {
        size_t end = osRelease.find('\n', pos);
        if (end == std::string_view::npos) end = osRelease.size();
        const std::string_view line = trim(osRelease.substr(pos, end - pos));
        pos = end + 1;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The whole key is compared, so PRETTY_NAME is not taken for NAME. If a key appears twice,
        // the later line wins.
        const std::string_view key = line.substr(0, eq);
        if (key == "NAME") name = unquote(line.substr(eq + 1));
        else if (key == "VERSION_ID") versionId = unquote(line.substr(eq + 1));
    }
    // The identifier must survive an ordinary update ("22.04.3" to "22.04.4"), so only the
    // major version counts.
    const std::string major = versionId.substr(0, versionId.find('.'));
    // Without a name the version is dropped as well, and the empty result makes gatherSystemFacts
    // try its next source.
    if (name.empty() || major.empty()) return name;
    return name + " " + major;
}

// The text is scanned from the start once per key, so the order of the keys outranks the order of
// the lines: with "Hardware" above "Model", the "Model" value is still returned. A key with an
// empty value is passed over.
std::string cpuModelFromCpuInfo(std::string_view cpuInfo) {
    // x86 names the model "model name"; other architectures use one of the others.
    for (const std::string_view wanted : {"model name", "Model", "cpu model", "Hardware", "Processor", "cpu"}) {
        size_t pos = 0;
        while (pos < cpuInfo.size()) {
            size_t end = cpuInfo.find('\n', pos);
            if (end == std::string_view::npos) end = cpuInfo.size();
            const std::string_view line = cpuInfo.substr(pos, end - pos);
            pos = end + 1;
            const auto colon = line.find(':');
            // The trimmed key must match exactly and in case, so the x86 line "model", which holds
            // a number, matches neither "model name" nor "Model".
            if (colon == std::string_view::npos || trim(line.substr(0, colon)) != wanted) continue;
            const std::string_view value = trim(line.substr(colon + 1));
            if (!value.empty()) return std::string(value);
        }
    }
    return {};
}

// Only the listed x86 and IA-64 names are translated; another one, such as "aarch64", is returned
// unchanged.
std::string cpuTypeFromArchitecture(std::string_view machine) {
    if (machine == "x86_64" || machine == "amd64") return "AMD X8664 Processor";
    if (machine == "i386") return "Intel 386 processor";
    if (machine == "i486") return "Intel 486 Processor";
    if (machine == "i586" || machine == "i686") return "Intel Pentium Processor";
    if (machine == "ia64") return "Intel IA64 Processor";
    return std::string(machine);
}

std::string displayAdapterText(std::string_view classWord, std::string_view vendor, std::string_view device) {
    const std::string cls(trim(classWord));
    // "0x030200" passes as a display class and its characters 4 and 5, "02", select "3D
    // controller"; "0x038000" keeps the general wording. The length test guards the substr below
    // and also rejects an unreadable, empty class file.
    if (cls.size() < 6 || cls.compare(0, 4, "0x03") != 0) return {};
    const std::string sub = cls.substr(4, 2);
    std::string kind = "Display controller";
    if (sub == "00") kind = "VGA compatible controller";
    else if (sub == "01") kind = "XGA compatible controller";
    else if (sub == "02") kind = "3D controller";
    auto hex = [](std::string_view word) {
        word = trim(word);
        // "0x1234" with its line break becomes "1234"; a word without the prefix is kept whole.
        if (word.substr(0, 2) == "0x") word.remove_prefix(2);
        return std::string(word);
    };
    return kind + " [" + hex(vendor) + ":" + hex(device) + "]";
}

}  // namespace linux_facts

SystemFacts gatherSystemFacts() {
    using namespace linux_facts;
    SystemFacts facts;
    std::string os = osNameFromOsRelease(readFile("/etc/os-release"));
    // The second path is read only when the first gave no name; "Linux" stands in when neither
    // does.
    if (os.empty()) os = osNameFromOsRelease(readFile("/usr/lib/os-release"));
    if (os.empty()) os = "Linux";
    facts.portable.osName = utf8ToWide(os);
    facts.portable.cpuName = utf8ToWide(cpuModelFromCpuInfo(readFile("/proc/cpuinfo")));
    utsname names{};
    if (::uname(&names) == 0) facts.portable.cpuTypeText = utf8ToWide(cpuTypeFromArchitecture(names.machine));

    // Display adapters in bus-address order, so the text is the same on every run.
    std::vector<std::filesystem::path> devices;
    // With the error code, a system without this folder yields an empty range instead of an
    // exception, and the display text stays empty.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/pci/devices", ec)) devices.push_back(entry.path());
    std::sort(devices.begin(), devices.end());
    std::string display;
    for (const auto& dev : devices) {
        // Devices that are not display controllers add an empty string. Several adapters follow
        // one another without a separator.
        display += displayAdapterText(readFile(dev / "class"), readFile(dev / "vendor"), readFile(dev / "device"));
    }
    facts.portable.displayText = utf8ToWide(display);
    return facts;
}

}  // namespace norvela::platform
