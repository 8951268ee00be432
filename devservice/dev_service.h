// The development service: the service's HTTP API on loopback, checking every request the way
// the real service does (signed headers, sessions), backed by an SQLite file and a data folder.
#pragma once

#include "devservice/service_data.h"
#include "devservice/service_store.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace norvela::devservice {

enum class UpdateOffer { None, Optional, Forced };

struct DevServiceOptions {
    std::string host = "127.0.0.1";
    int port = 18080;        // 0: any free port
    std::string dbPath;      // SQLite file, created when missing
    std::string dataDir;     // the data folder
    UpdateOffer update = UpdateOffer::None;
    std::string salt;        // the "tl-sign" salt shared with the client
    // An update package to offer instead of the data folder's, with its version (tests and
    // demos offer a package built from the tree). Signed at start with the data folder's
    // development key.
    std::string packageFile;
    std::string packageVersion;
    // A JSON file with the "seed" (64 hex digits) that signs the update instead of the data
    // folder's development key: tests give the service the key their updater trusts.
    std::string signingKeyFile;
    // Receives every log line (SMS codes among them); empty: standard output.
    std::function<void(std::string_view)> log;
};

// The data folder beside the program when it is there, else the one in the source tree.
std::string defaultDataDir();
std::string defaultDbPath();
std::optional<UpdateOffer> parseUpdateOffer(std::string_view text);

class DevService {
public:
    explicit DevService(DevServiceOptions options);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Opens the file, loads the data, seeds the demo accounts, binds and serves on a thread.
    bool start(std::string* error);
    // Ends serving and waits for the thread; called by the destructor too.
    void stop();

    int port() const;
    std::string baseUrl() const;
    ServiceStore& store();
    const ServiceData& data() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace norvela::devservice
