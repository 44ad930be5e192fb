/*
 * Checks the one-line summary of the settings, word for word. Each case starts from the defaults,
 * changes some fields and compares the whole line, so the order of the parts and the punctuation
 * count too. Parts such as the region are left out while they have their default.
 */
#include "config/settings_summary.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvane {
namespace {

TEST(SettingsSummary, Cases) {
    struct Case {
        std::string name;
        std::function<void(Settings&)> change;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {"defaults", [](Settings&) {},
         "port 47200, bind 0.0.0.0, rooms <= 2000, room size <= 8, relay 48 KB/s per link, IPs in log: no"},
        {"everything shown",
         [](Settings& s) {
             s.region = "EU";
             // The default of 0 leaves the total out of the line, as the first case shows. The
             // region and the simulated latency likewise appear only in this case.
             s.relay_total_kbps = 1000;
             s.log_ips = true;
             s.simulate_latency_ms = 150;
         },
         "region EU, port 47200, bind 0.0.0.0, rooms <= 2000, room size <= 8, relay 48 KB/s per link, "
         "total 1000 KB/s, IPs in log: yes, SIMULATED LATENCY 150 ms"},
        {"empty bind", [](Settings& s) { s.bind = ""; },
         "port 47200, bind , rooms <= 2000, room size <= 8, relay 48 KB/s per link, IPs in log: no"},
        {"other values and keys that are never shown",
         [](Settings& s) {
             s.port = 1;
             s.bind = "game.example";
             s.max_rooms = 1000000;
             s.max_room_size = 16;
             s.relay_kbps = 100000;
             // From here on the fields change without a trace in the expected line.
             s.verbose = true;
             s.stats_file = "stats.json";
             s.reply_total_kbps = 0;
             s.metrics_listen = "127.0.0.1:9647";
             s.max_rooms_per_ip = 9;
         },
         "port 1, bind game.example, rooms <= 1000000, room size <= 16, relay 100000 KB/s per link, IPs in log: no"},
    };
    for (const auto& c : cases) {
        Settings s;
        c.change(s);
        EXPECT_EQ(settings_summary(s), c.summary) << c.name;
    }
}

}  // namespace
}  // namespace quorvane
