#pragma once
// Every field of Settings as one comparable tuple, so a test can tell that a
// failed call changed nothing or that a file left the defaults alone.

#include <tuple>

#include "config/settings.hpp"

namespace quorvane::test {

inline auto settings_fields(const Settings& s) {
    return std::tie(s.port, s.bind, s.region, s.max_rooms, s.max_room_size, s.max_rooms_per_ip,
                    s.max_clients_per_ip, s.room_idle_timeout, s.member_timeout, s.room_max_age_hours,
                    s.relay_kbps, s.relay_burst_kb, s.relay_packets_per_s, s.relay_max_packet,
                    s.relay_total_kbps, s.control_per_s, s.control_burst, s.join_attempts_per_min,
                    s.stats_file, s.log_ips, s.verbose, s.simulate_latency_ms, s.reply_total_kbps, s.reply_prefix_kbps,
                    s.metrics_listen, s.state_file, s.io_threads);
}

}  // namespace quorvane::test
