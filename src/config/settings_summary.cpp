#include "config/settings_summary.hpp"

namespace quorvane {

std::string settings_summary(const Settings& settings) {
    std::string text;
    if (!settings.region.empty()) text += "region " + settings.region + ", ";
    text += "port " + std::to_string(settings.port);
    text += ", bind " + settings.bind;
    text += ", rooms <= " + std::to_string(settings.max_rooms);
    text += ", room size <= " + std::to_string(settings.max_room_size);
    text += ", relay " + std::to_string(settings.relay_kbps) + " KB/s per link";
    if (settings.relay_total_kbps != 0) text += ", total " + std::to_string(settings.relay_total_kbps) + " KB/s";
    text += ", IPs in log: ";
    text += settings.log_ips ? "yes" : "no";
    if (settings.simulate_latency_ms != 0) {
        text += ", SIMULATED LATENCY " + std::to_string(settings.simulate_latency_ms) + " ms";
    }
    return text;
}

}  // namespace quorvane
