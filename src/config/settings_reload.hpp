#pragma once
// Taking freshly read settings into a running server: keys that can change
// at once are copied, the others keep their running value.

#include <string>
#include <vector>

#include "config/settings.hpp"

namespace quorvane {

struct SettingsChanges {
    std::vector<std::string> applied;       // "relay_kbps 48 -> 64", in key order
    std::vector<std::string> need_restart;  // "port 47200 (new 47201)": kept as running
};

// Copies into `running` every live key whose value differs in `fresh` and
// lists what differs. `running` keeps its restart-only values.
SettingsChanges merge_settings(Settings& running, const Settings& fresh);

// The log lines for `changes`: one listing what changed (or that nothing
// did), and one naming the keys that need a restart when there are any.
std::vector<std::string> reload_log_lines(const SettingsChanges& changes);

}  // namespace quorvane
