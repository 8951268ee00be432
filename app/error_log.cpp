/*
 * Builds the whole block in memory from a copy of the error lines and appends it with one call, so
 * the format can be tested without a file.
 */
#include "app/error_log.h"

#include "app/app_folder.h"
#include "app/client_state.h"
#include "app/debug_log.h"
#include "platform/file_replace.h"
#include "platform/platform.h"

#include <cstdio>

namespace norvela {

std::string formatErrorLogBlock(const std::vector<std::string>& entries) {
    const std::string_view br = platform::lineBreak();
    const auto t = platform::localTime();
    char head[64];
    std::snprintf(head, sizeof head, "[%d-%02d-%02d %02d:%02d:%02d]", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    std::string out = head;
    out.append(br);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Each entry ends its own line, so this extra break makes the empty line: entries a and b
        // give "0a", an empty line, "1b".
        if (i > 0) out.append(br);
        out.append(std::to_string(i)).append(printableText(entries[i])).append(br);
    }
    return out;
}

bool writeErrorLog() {
    const std::string block = formatErrorLogBlock(ClientState::instance().errorLinesCopy());
    const std::string path = platform::joinPath(appFolder(), kErrorLogFileName);
    return platform::appendFileContent(path, block);
}

}  // namespace norvela
