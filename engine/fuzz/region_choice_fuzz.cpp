// Fuzzes "sp.bi": any bytes as the saved region choice, applied to a loaded line list.
#include "engine/fuzz/scratch_folder.h"
#include "engine/json_util.h"
#include "engine/line_catalogue.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// The folder is made at the first call and reused, so each input overwrites the same files.
std::string scratchPath(const char* name) {
    return norvela::fuzz::scratchFolder("nv_spbi_fuzz") + "/" + name;
}

// P1 has two cities with one line each and P2 has an empty list, so a saved choice meets both
// filled and empty provinces.
const char* const kLineList =
    R"({"ret":0,"msg":"ok","ret_data":[{"province":"P1","data":[{"city":"C1","data":[{"id":1,"region_id":2,)"
    R"("city_id":3,"region":"P1","ip":"127.0.10.1","city":"C1","port":"1080","app_port":"2080","isp":"t"}]},)"
    R"({"city":"C2","data":[{"id":2,"region_id":2,"city_id":4,"region":"P1","ip":"127.0.10.2","city":"C2",)"
    R"("port":"1080","app_port":"2080","isp":"u"}]}]},{"province":"P2","data":[]}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = scratchPath("sp.bi");
    // "wb" truncates, so a short input keeps no tail of a longer one before it.
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    // The list is fixed, so it is parsed once per process.
    static const auto lines = norvela::json::parse(kLineList);
    norvela::LineCatalogue catalogue;
    catalogue.loadSavedFilter(path);
    // The same lines are loaded under each type from 1 to 3, after the saved filter was read.
    for (int type = 1; type <= 3; ++type) {
        if (lines) catalogue.loadLineList(type, *lines);
        catalogue.applySavedFilter(type);
    }
    (void)catalogue.committedLines();
    // Saved under another name, which leaves sp.bi as the input wrote it.
    catalogue.saveFilter(scratchPath("sp.out"));
    return 0;
}
