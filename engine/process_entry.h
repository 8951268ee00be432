// One process the engine routes, as the client keeps it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvela {

struct ProcessEntry {
    std::uint32_t parentPid = 0;  // top-level process it belongs to; 0 for a top-level entry
    std::uint32_t pid = 0;
    std::int64_t startTime = 0;   // Unix seconds when the client first saw it
    std::uint32_t generation = 0; // stamp of the last query that reported it
    bool stale = false;           // not running when last reported
    std::string ip;               // exit address without port
    std::string name;             // executable name; repeated top-level names get a number
    std::string imageName;        // executable name as the engine reported it, no number
    std::string city;
    std::string carrier;
    std::vector<ProcessEntry> children;  // top-level entries only: every descendant, flat
};

}  // namespace norvela
