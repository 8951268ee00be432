// Fuzzes the selection file "brevornproxy.txt": any bytes unscrambled and restored
// against a program catalogue, then written back as a choice text.
#include "common/scramble.h"
#include "engine/app_catalogue.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    static const norvela::AppMap catalogue = [] {
        norvela::AppMap map;
        for (const char* name : {"game.exe", "emu.exe", "browser.exe", "\xd6\xd0.exe"}) map[name] = {};
        return map;
    }();
    for (const std::string& text : {norvela::unscrambleText(bytes), std::string(bytes)}) {
        norvela::AppMap chosen;
        norvela::restoreChosenApps(text, catalogue, chosen);
        (void)norvela::scrambleText(norvela::chosenNamesText(chosen));
    }
    return 0;
}
