// The routing room: the only place where the kernel plumbing and the relay meet. It makes
// the Linux routing the engine's loop drives through Routing, and undoes what an earlier
// engine left.
#pragma once

#include "proxyengine/count_ledger.h"
#include "proxyengine/engine_args.h"
#include "proxyengine/engine_log.h"
#include "proxyengine/line_pool.h"
#include "proxyengine/plumbing/kernel_plumbing.h"
#include "proxyengine/plumbing/warden.h"
#include "proxyengine/routing.h"

#include <memory>
#include <string>

namespace norvela::proxyengine {

// The routing of this system for the names of this user and engine folder. Its kernel work
// and privileged sockets come from the warden (which keeps the undo record); without one
// (nullptr) it refuses to start with withoutWarden as the cause.
std::unique_ptr<Routing> makeLinuxRouting(const EngineArgs& args, LinePool& pool, const CountLedger& ledger, EngineLog& log,
                                          const plumbing::InstanceNames& names, plumbing::WardenLink* warden,
                                          const std::string& withoutWarden);
// Undoes what an earlier engine of this user and folder left (the caller holds the instance
// lock); the text tells what went.
std::string cleanRoutingLeftovers(const plumbing::InstanceNames& names, int recordDir, const std::string& recordName,
                                  EngineLog& log);

// For the package's removal (root, every engine of this folder already ended): deletes the
// table and policy rule of every user's engine of this folder, found by the names derived
// from the uid in each "kestrune_<uid>_..." table and this folder; no record of a user's is
// read. The text tells what went.
std::string removeEveryUsersRouting(const std::string& engineFolder);

}  // namespace norvela::proxyengine
