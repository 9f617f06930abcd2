// The values the dashboard start-up works out from the settings and the
// environment, apart from the start-up itself so that each can be tested.
#pragma once

#include <string>
#include <string_view>

#include "commands/commands.h"
#include "common/error.h"
#include "config/config.h"
#include "db/pool.h"

namespace pellomar::commands {

inline constexpr int kDefaultPort = 8089;

// "PORT" when set and not empty, else the settings' port; 0 or no number
// gives 8089. A number no listener can take is an error.
Result<int> DashboardPort(const Environment& env, const config::Config& cfg);

// The store's pool size from PELLOMAR_DB_MAX_CONNS and PELLOMAR_DB_MIN_CONNS
// (unset or empty: 20 and 4, the minimum never above the maximum set). Each
// must be a whole number from 1 up, and a minimum that is set at most the
// maximum; anything else is an error naming the setting. PELLOMAR_DB_POOLER
// "transaction" says a transaction-mode pooler stands in front ("session" or
// unset: none, or one in session mode).
Result<db::PoolSettings> PoolSizes(const Environment& env);

// PELLOMAR_SYNC_KEY when set and not empty, else the settings' key.
std::string SyncKey(const Environment& env, const config::Config& cfg);

struct Modes {
  bool cloud = false;  // DATABASE_URL and JWT_SECRET both set and not empty
  bool dev = false;    // PELLOMAR_DEV exactly "true"
  bool local = false;  // cloud off, or dev on
  // "dev", "cloud" or "local", as the banner names the mode.
  std::string_view Name() const;
};
Modes ReadModes(const Environment& env);

// The address the dashboard listens on: with the local face on, loopback
// whatever the environment says (its answers are for this machine's user);
// the cloud face alone listens on every interface unless
// PELLOMAR_LISTEN_HOST names one.
std::string ListenHost(const Environment& env, const Modes& modes);

// The settings' plan cost when not 0, else the plan's listed price, else 0.
double PlanMonthlyCost(const config::Config& cfg);

// "CLOUD_URL" when set and not empty, else the build's public base URL.
std::string PublicBaseURL(const Environment& env);

std::string DashboardURL(int port);

// The server's handler threads for the faces `modes` runs on a machine of
// `cores` cores; 0 leaves the server's own rule (eight per core, at least
// 16), which the cloud face's pushes are sized by.
int WorkerThreads(const Modes& modes, unsigned cores);

// The lines printed once the dashboard listens.
std::string Banner(std::string_view plan, int port, const Modes& modes);

}  // namespace pellomar::commands
