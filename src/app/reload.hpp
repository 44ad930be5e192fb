#pragma once
// SIGHUP: the settings read again and taken into the running server.

#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "config/settings.hpp"

namespace quorvane {

// Builds the settings again as at start-up (defaults, the settings file, the
// overrides in command-line order) and merges them into `running`. Returns
// the log lines. When the file or an override has an error, `running` is
// left exactly as it was and the one line names the error with its path and line.
std::vector<std::string> reload_settings(const CommandLine& command_line, Settings& running);

}  // namespace quorvane
