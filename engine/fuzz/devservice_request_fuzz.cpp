// Fuzzes the development service's readers of what a client sends: the form body and the
// signed header set (the input's lines as "name:value").
#include "devservice/form_body.h"
#include "devservice/request_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Results are thrown away: a finding is a crash or a sanitizer report, not a wrong answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvela::devservice;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto fields = parseFormBody(text)) {
        (void)findField(*fields, "username");
        (void)findField(*fields, "session_id");
    }
    (void)percentDecode(text, true);
    (void)percentDecode(text, false);

    HeaderValues values;
    std::size_t pos = 0;
    // With <= an empty input still gives one empty line. For "a:1\nb:2", 7 bytes, lines start at 0
    // and 4, then pos becomes 8 and the loop ends.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        const auto colon = line.find(':');
        // Split at the first colon, so "a:b:c" gives the name "a" and the value "b:c". A repeated
        // name keeps its last value, and a line without a colon is skipped.
        if (colon != std::string_view::npos) values[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
        pos = end + 1;
    }
    (void)checkSignedHeaders(values, "c4Ee91Hh0Kq2Zs7Xa5Wd3Nf8Pj6Rt1Ym", 1'700'000'000);
    (void)isDeviceId(text);
    return 0;
}
