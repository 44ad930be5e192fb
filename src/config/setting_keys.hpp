#pragma once
// Every setting key, whether a running server can take a new value for it,
// and its value as text in the form apply_setting reads back.

#include <span>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace quorvane {

struct SettingKey {
    std::string_view name;
    // False for what is fixed once the process runs: the socket (port, bind),
    // the files it owns, the metrics listener, and the simulated latency,
    // whose queue relies on one fixed delay to stay in order.
    bool live;
    std::string (*value_text)(const Settings&);
};

// All keys, in the order of the fields of Settings.
std::span<const SettingKey> setting_keys();

// The entry of `name`, or null for an unknown key.
const SettingKey* find_setting_key(std::string_view name);

}  // namespace quorvane
