#pragma once
// The whole program behind main(): command line, start-up, main loop, stop.

#include "app/command_line.hpp"
#include "config/settings.hpp"

namespace quorvane {

// Runs the program for `argv` and returns the process exit code.
int run_server_main(int argc, const char* const* argv);

// Start-up from final settings, the main loop until SIGINT or SIGTERM, and
// the stop sequence. SIGHUP reads the settings again from `command_line`.
// Returns 0 after a clean stop, 1 after a start-up failure.
int serve(const Settings& settings, const CommandLine& command_line);

}  // namespace quorvane
