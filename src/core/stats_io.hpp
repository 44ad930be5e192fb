#pragma once
// Loading and saving the Server's statistics through the statistics file.

#include <string>

#include "config/settings.hpp"
#include "stats/stats_file.hpp"

namespace quorvane {

class Server;

// Start-up load from `path`: on `loaded` the server's stats are replaced;
// stats_dirty stays false in every outcome; on `cannot_read`, `reason` says why.
LoadOutcome load_stats(Server& server, const std::string& path, std::string* reason = nullptr);

// Writes the stats to `settings.stats_file` when one is set and they changed;
// a failed write logs "cannot write <path>: <reason>" and stays dirty for the next save;
// a save whose directory could not be synced logs a warning, once.
void save_stats(const Settings& settings, Server& server);

}  // namespace quorvane
