// Fuzzes the settings reader: any bytes as "tovasker.ini", read, saved and read again.
#include "app/app_folder.h"
#include "app/client_state.h"
#include "app/settings.h"
#include "engine/fuzz/scratch_folder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

const std::string& folder() {
    static const std::string& dir = [] () -> const std::string& {
        const std::string& made = norvela::fuzz::scratchFolder("nv_settings_fuzz");
        norvela::setAppFolderForTests(made);
        return made;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = folder() + "/tovasker.ini";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    auto& state = norvela::ClientState::instance();
    state.userName.clear();
    state.password.clear();
    norvela::readSettings();
    const std::string name = state.userName;
    norvela::saveSettings();
    norvela::readSettings();
    // What was read is written back as single lines, so it reads back the same unless it
    // held control characters, which the writer drops.
    bool control = false;
    for (const char c : name) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    if (!control && state.userName != name) std::abort();
    return 0;
}
