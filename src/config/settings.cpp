#include "config/settings.hpp"

#include <cstddef>

#include "config/setting_table.hpp"
#include "net/address.hpp"
#include "protocol/codes.hpp"

namespace quorvane {

namespace {

// 1 to 9 decimal digits, nothing else; nine digits always fit in int32.
bool parse_number(std::string_view value, int32_t& out) {
    if (value.empty() || value.size() > 9) return false;
    int32_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    out = result;
    return true;
}

bool parse_truth(std::string_view value, bool& out) {
    if (value == "1" || value == "true" || value == "yes" || value == "on") {
        out = true;
        return true;
    }
    if (value == "0" || value == "false" || value == "no" || value == "off") {
        out = false;
        return true;
    }
    return false;
}

}  // namespace

bool apply_setting(Settings& settings, std::string_view key, std::string_view value, std::string& error) {
    const SettingRow* row = find_setting(key);
    if (row == nullptr) {
        error = "unknown setting \"" + std::string(key) + "\"";
        return false;
    }
    switch (row->kind) {
        case SettingKind::number: {
            int32_t number = 0;
            if (!parse_number(value, number) || number < row->minimum || number > row->maximum) break;
            if (row->port_field) {
                settings.*row->port_field = static_cast<uint16_t>(number);
            } else {
                settings.*row->number_field = number;
            }
            return true;
        }
        case SettingKind::address:
            settings.*row->text_field = std::string(value);
            return true;
        case SettingKind::path:
            // The system cuts a path at its first NUL: "a\0b" would name the file
            // "a", and its temporary file "a\0b.tmp" the same file "a".
            if (value.find('\0') != std::string_view::npos) break;
            settings.*row->text_field = std::string(value);
            return true;
        case SettingKind::region: {
            std::string& region = settings.*row->text_field;
            region = normalize_region(value);
            if (region.empty() && !value.empty()) break;  // cleared, as the error says
            return true;
        }
        case SettingKind::host_port:
            // Empty switches the endpoint off; otherwise an explicit port is required.
            if (!value.empty() && (value.find(':') == std::string_view::npos || !parse_host_port(value, 0).ok)) break;
            settings.*row->text_field = std::string(value);
            return true;
        case SettingKind::truth:
            if (!parse_truth(value, settings.*row->truth_field)) break;
            return true;
    }
    error = setting_error(*row);
    return false;
}

}  // namespace quorvane
