#pragma once
// The server's command line: options read from left to right, and the
// settings they produce (defaults, then the settings file, then overrides).

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "version.hpp"

namespace quorvane {


// Printed by --help and -h, followed by one line end.
inline constexpr std::string_view HELP_TEXT =
    "quorvane-server - the Quorvane online server (room list, NAT punch-through, UDP relay)\n"
    "  --config FILE        settings file (key = value; see quorvane-server.conf)\n"
    "  --port N             UDP port (default 47200)\n"
    "  --set KEY=VALUE      one setting (after the file)\n"
    "  --query HOST[:PORT]  print a running server's status and exit\n"
    "  --version";

struct CommandLine {
    // What the process does: serve, or one of the options that end parsing.
    enum class Action { serve, query, version, help, unknown_option };
    Action action = Action::serve;
    std::string config_path;             // empty: no settings file
    std::vector<std::string> overrides;  // "key=value" texts in command-line order
    std::string argument;                // the --query target, or the unrecognised option
};

// Reads argv[1..argc-1]; an option's value is always the next argument (empty at the end).
CommandLine parse_command_line(int argc, const char* const* argv);

// Defaults, then the settings file, then the overrides in order. On failure
// returns false with the log text (without prefix) in `error`.
bool build_settings(const CommandLine& command_line, Settings& settings, std::string& error);

}  // namespace quorvane
