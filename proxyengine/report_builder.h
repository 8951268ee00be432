// The answer to the client's process query: the running processes named in the routing
// list, each top-level one with a line of the pool, their descendants nested under "Next".
#pragma once

#include "proxyengine/count_ledger.h"
#include "proxyengine/line_pool.h"
#include "proxyengine/process_source.h"

#include <json/json.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace norvela::proxyengine {

// Executable names as the client spelled them, compared without regard to case.
class NameList {
public:
    NameList() = default;
    explicit NameList(const std::vector<std::string>& names);
    // false when the name is empty or already listed.
    bool add(const std::string& name);
    bool remove(const std::string& name);
    bool empty() const { return m_names.empty(); }
    const std::vector<std::string>& names() const { return m_names; }
    // The listed spelling of the name the process runs under, or nullptr. The kernel cuts
    // task names to 15 bytes, so a 15-byte task name also matches a longer listed name it begins.
    const std::string* match(const ProcessInfo& process) const;

private:
    std::vector<std::string> m_names;
};

struct BuiltReport {
    Json::Value report{Json::objectValue};
    // Processes met for the first time whose count needs the client's verdict.
    std::vector<std::pair<ProcessKey, std::string>> toAsk;
    int reported = 0;  // entries in the report, descendants included
    int held = 0;      // named processes left out: waiting for or refused their count
};

// Whether a process's traffic goes through its line right now (moved into its group while
// routing runs); unset, every reported process is given its line.
using ThroughLine = std::function<bool(const ProcessInfo&)>;

// A process for which throughLine says no is reported without "Ip", "City" and "Isp": the
// report never claims routing that is not happening.
BuiltReport buildReport(const std::vector<ProcessInfo>& snapshot, const NameList& apps, const NameList& statistics,
                        LinePool& pool, CountLedger& ledger, const ThroughLine& throughLine = {});

// The client reads the reply into 20480 bytes.
inline constexpr std::size_t kReportLimit = 20480;

// Compact JSON text of a report, without its last top-level members if the whole would
// not fit in limit bytes (dropped tells how many went).
std::string reportText(const Json::Value& report, std::size_t limit = kReportLimit, int* dropped = nullptr);

}  // namespace norvela::proxyengine
