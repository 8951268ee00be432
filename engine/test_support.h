// Helpers shared by the engine link's tests: temporary folders and line-list replies.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace norvela::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // Two random draws in the name keep test processes that run side by side out of each
        // other's folders.
        m_path = std::filesystem::temp_directory_path() /
                 ("norvela-engine-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        // This overload throws on failure, so a test stops here instead of running without its
        // folder.
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() {
        // With an error code the removal does not throw, which a destructor must not do; a folder
        // that cannot be removed is left behind.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    // A copy would remove the same folder a second time, while the other object may still use it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

struct TestLine {
    int id;
    std::string ip;
};
struct TestCity {
    std::string name;
    std::vector<TestLine> lines;
};
struct TestProvince {
    std::string name;
    std::vector<TestCity> cities;
};

// A list reply in the service's shape (UTF-8 names).
inline std::string lineListReply(const std::vector<TestProvince>& provinces, int ret = 0) {
    // Names and addresses go in unescaped. An empty list gives {"ret":0,"msg":"ok","ret_data":[]}.
    std::string out = "{\"ret\":" + std::to_string(ret) + ",\"msg\":\"ok\",\"ret_data\":[";
    bool firstP = true;
    for (const auto& p : provinces) {
        // The comma goes before each element but the first, so none trails; the two inner loops do
        // the same with flags of their own.
        if (!firstP) out += ",";
        firstP = false;
        out += "{\"province\":\"" + p.name + "\",\"data\":[";
        bool firstC = true;
        for (const auto& c : p.cities) {
            if (!firstC) out += ",";
            firstC = false;
            out += "{\"city\":\"" + c.name + "\",\"data\":[";
            bool firstL = true;
            for (const auto& l : c.lines) {
                if (!firstL) out += ",";
                firstL = false;
                // The id is a bare number while both ports are quoted strings, and the region
                // repeats the province's name.
                out += "{\"id\":" + std::to_string(l.id) + ",\"region_id\":7,\"city_id\":9,\"region\":\"" + p.name +
                       "\",\"ip\":\"" + l.ip + "\",\"city\":\"" + c.name +
                       "\",\"port\":\"1080\",\"app_port\":\"2080\",\"isp\":\"telecom\"}";
            }
            out += "]}";
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

}  // namespace norvela::test
