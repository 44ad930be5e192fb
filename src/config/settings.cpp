#include "config/settings.hpp"

#include <cstddef>

#include "net/address.hpp"

namespace quorvane {

namespace {

// A number key: the field it sets and its inclusive range. `port` is handled
// through `port_field` because it is the only uint16 field.
struct NumberKey {
    std::string_view key;
    int32_t Settings::*field;
    int32_t minimum;
    int32_t maximum;
};

constexpr NumberKey NUMBER_KEYS[] = {
    {"max_rooms", &Settings::max_rooms, 1, 1000000},
    {"max_room_size", &Settings::max_room_size, 2, 16},
    {"max_rooms_per_ip", &Settings::max_rooms_per_ip, 1, 1000},
    {"max_clients_per_ip", &Settings::max_clients_per_ip, 1, 10000},
    {"room_idle_timeout", &Settings::room_idle_timeout, 5, 3600},
    {"member_timeout", &Settings::member_timeout, 5, 3600},
    {"room_max_age_hours", &Settings::room_max_age_hours, 1, 168},
    {"relay_kbps", &Settings::relay_kbps, 1, 100000},
    {"relay_burst_kb", &Settings::relay_burst_kb, 1, 100000},
    {"relay_packets_per_s", &Settings::relay_packets_per_s, 1, 100000},
    {"relay_max_packet", &Settings::relay_max_packet, 512, 65000},
    {"relay_total_kbps", &Settings::relay_total_kbps, 0, 10000000},
    {"control_per_s", &Settings::control_per_s, 1, 100000},
    {"control_burst", &Settings::control_burst, 1, 100000},
    {"join_attempts_per_min", &Settings::join_attempts_per_min, 1, 100000},
    {"simulate_latency_ms", &Settings::simulate_latency_ms, 0, 5000},
    {"reply_total_kbps", &Settings::reply_total_kbps, 0, 10000000},
    {"reply_prefix_kbps", &Settings::reply_prefix_kbps, 0, 10000000},
    {"io_threads", &Settings::io_threads, 1, 64},
};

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

std::string number_error(std::string_view key, int32_t minimum, int32_t maximum) {
    std::string error(key);
    error += ": expected a number ";
    error += std::to_string(minimum);
    error += "..";
    error += std::to_string(maximum);
    return error;
}

// Parses into `out` only when the value is a number within the range.
bool apply_number(std::string_view key, std::string_view value, int32_t minimum, int32_t maximum,
                  int32_t& out, std::string& error) {
    int32_t number = 0;
    if (!parse_number(value, number) || number < minimum || number > maximum) {
        error = number_error(key, minimum, maximum);
        return false;
    }
    out = number;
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

bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string normalize_region(std::string_view text) {
    std::string result;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_space(c)) continue;
        if (!is_alnum(c)) return {};
        // Stop early: anything past eight accepted bytes is refused anyway.
        if (result.size() == 8) return {};
        result += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    }
    return result;
}

bool apply_setting(Settings& settings, std::string_view key, std::string_view value, std::string& error) {
    if (key == "port") {
        int32_t port = 0;
        if (!apply_number(key, value, 1, 65535, port, error)) return false;
        settings.port = static_cast<uint16_t>(port);
        return true;
    }
    for (const NumberKey& number : NUMBER_KEYS) {
        if (key == number.key) {
            return apply_number(key, value, number.minimum, number.maximum, settings.*number.field, error);
        }
    }
    if (key == "bind") {
        settings.bind = std::string(value);
        return true;
    }
    if (key == "stats_file" || key == "state_file") {
        // The system cuts a path at its first NUL: "a\0b" would name the file
        // "a", and its temporary file "a\0b.tmp" the same file "a".
        if (value.find('\0') != std::string_view::npos) {
            error = std::string(key) + ": expected a path without NUL bytes";
            return false;
        }
        (key == "stats_file" ? settings.stats_file : settings.state_file) = std::string(value);
        return true;
    }
    if (key == "region") {
        settings.region = normalize_region(value);
        if (settings.region.empty() && !value.empty()) {
            error = "region: 1-8 letters / digits (e.g. EU)";
            return false;
        }
        return true;
    }
    if (key == "log_ips" || key == "verbose") {
        bool& field = key == "log_ips" ? settings.log_ips : settings.verbose;
        if (!parse_truth(value, field)) {
            error = std::string(key) + ": expected true / false";
            return false;
        }
        return true;
    }
    if (key == "metrics_listen") {
        // Empty switches the endpoint off; otherwise an explicit port is required.
        if (!value.empty()) {
            const bool has_colon = value.find(':') != std::string_view::npos;
            if (!has_colon || !parse_host_port(value, 0).ok) {
                error = "metrics_listen: expected HOST:PORT (e.g. 127.0.0.1:9647)";
                return false;
            }
        }
        settings.metrics_listen = std::string(value);
        return true;
    }
    error = "unknown setting \"" + std::string(key) + "\"";
    return false;
}

}  // namespace quorvane
