#pragma once
// The one table of settings: each key's field, the kind of value it takes
// and its range, its unit, whether a reload applies it, its place in the
// start-up summary and its help texts. Parsing, the error messages, the
// reload, the start-up summary and the settings tables of the README, the
// sample settings file and the manual page are all read from it; the defaults
// are those of a default-constructed Settings.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace quorvane {

enum class SettingKind : uint8_t {
    number,     // 1 to 9 decimal digits within [minimum, maximum]
    address,    // any text: an IPv4 address or a host name, resolved at start-up
    region,     // normalize_region's rule; empty clears it
    path,       // any text without NUL bytes; empty switches the file off
    host_port,  // empty, or HOST:PORT with an explicit port
    truth,      // 1/true/yes/on or 0/false/no/off, exactly
};

struct SettingRow {
    std::string_view name;
    SettingKind kind;
    // The field it sets: the one that matches `kind` (`port` is the only
    // uint16 number, `number_field` every other one).
    int32_t Settings::*number_field = nullptr;
    uint16_t Settings::*port_field = nullptr;
    std::string Settings::*text_field = nullptr;
    bool Settings::*truth_field = nullptr;
    int32_t minimum = 0;  // numbers only, inclusive
    int32_t maximum = 0;
    std::string_view unit{};  // of a number ("seconds", "KB/s"); empty when it has none
    // False for what is fixed once the process runs: the sockets (port, bind,
    // io_threads), the files it owns, the metrics listener, and the simulated
    // latency, whose queue relies on one fixed delay to stay in order.
    bool live = true;
    // Its part of the start-up summary, "%" standing for the value; empty:
    // not shown. Parts are joined with ", " in ascending summary_rank.
    std::string_view summary{};
    int summary_rank = 0;
    bool summary_only_when_set = false;  // shown only when not 0 or empty
    // One line for the README and the sample settings file; `text` in
    // backquotes is a name or a value.
    std::string_view help{};
    // The manual page's paragraph (the help line when empty), the same markup.
    std::string_view manual{};
};

// Every row, in the order of the fields of Settings.
std::span<const SettingRow> setting_table();

// The row of `name` (compared exactly), or null for an unknown key.
const SettingRow* find_setting(std::string_view name);

// The row's value in `settings` as text, in the form apply_setting reads back
// ("48", "yes", "EU", "" for an empty text).
std::string setting_value_text(const SettingRow& row, const Settings& settings);

// What a bad value of the row is told: "max_rooms: expected a number 1..1000000".
std::string setting_error(const SettingRow& row);

// What the row accepts, for the documents: "1..1000000", "path without NUL bytes".
std::string setting_values_text(const SettingRow& row);

}  // namespace quorvane
