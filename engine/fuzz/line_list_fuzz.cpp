// Fuzzes a line-list reply through the catalogue: build the tree, apply saved names, and
// run the page's operations on it.
#include "engine/json_util.h"
#include "engine/line_catalogue.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto reply = norvela::json::parse(text);
    if (!reply) return 0;
    // A new catalogue for each input, so that a crash can be repeated from its one input without
    // those that ran before.
    norvela::LineCatalogue catalogue;
    catalogue.loadLineList(norvela::GameLines, *reply);
    catalogue.setCurrentType(norvela::GameLines);
    const auto provinces = catalogue.provinceRows();
    // Index 1 exists only with two or more rows, and an input may well yield fewer; the cities
    // below need the same check.
    if (provinces.size() > 1) catalogue.toggleProvince(provinces[1].name, false);
    const auto cities = catalogue.cityRows();
    if (cities.size() > 1) catalogue.toggleCity(cities[1].name, false);
    catalogue.toggleLine(-1, true);
    for (const auto& row : catalogue.lineRows()) catalogue.toggleLine(row.line.id, false);
    catalogue.commit();
    (void)catalogue.committedLines();
    // These two changes come after commit and before revert, so that revert runs with a committed
    // choice and newer changes on top of it.
    catalogue.toggleProvince(norvela::allEntryName(), true);
    catalogue.toggleCity(norvela::allEntryName(), true);
    catalogue.revert();
    catalogue.clearTimeLines();
    return 0;
}
