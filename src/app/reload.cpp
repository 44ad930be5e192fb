/*
 * Builds a complete second Settings first and merges it only once that succeeded, so an error
 * cannot leave a half-applied mix.
 */
#include "app/reload.hpp"

#include "config/settings_reload.hpp"

namespace quorvane {

std::vector<std::string> reload_settings(const CommandLine& command_line, Settings& running) {
    Settings fresh;
    std::string error;
    if (!build_settings(command_line, fresh, error)) {
        return {"settings not reloaded, nothing changed: " + error};
    }
    return reload_log_lines(merge_settings(running, fresh));
}

}  // namespace quorvane
