/*
 * Tests how a reload merges freshly read settings into those of a running server. merge_settings
 * changes the running record in place for the keys marked live, leaves the others alone, and
 * returns both groups as texts. reload_log_lines then turns these into the lines of the log. The
 * first test tries each key alone against KEY_CASES, and the second merges several at once and
 * repeats the merge.
 */
#include "config/settings_reload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "config/setting_table.hpp"
#include "settings_fields.hpp"

namespace quorvane {
namespace {

using test::settings_fields;

// One key with a value to reload. The value must differ from the default, or the merge would find
// no change and the case would fail.
struct KeyCase {
    const char* key;
    const char* value;  // differs from the default
    // True if the merge must take the value over at once, false if the running value must stay and
    // the change is only reported.
    bool live;
};

// What SIGHUP may change in a running server, and what needs a restart.
const KeyCase KEY_CASES[] = {
    {"port", "47201", false},
    {"bind", "127.0.0.1", false},
    {"region", "eu", true},
    {"max_rooms", "10", true},
    {"max_room_size", "4", true},
    {"max_rooms_per_ip", "9", true},
    {"max_clients_per_ip", "9", true},
    {"room_idle_timeout", "30", true},
    {"member_timeout", "30", true},
    {"room_max_age_hours", "2", true},
    {"relay_kbps", "64", true},
    {"relay_burst_kb", "128", true},
    {"relay_packets_per_s", "200", true},
    {"relay_max_packet", "1200", true},
    {"relay_total_kbps", "1000", true},
    {"control_per_s", "5", true},
    {"control_burst", "7", true},
    {"join_attempts_per_min", "3", true},
    {"stats_file", "/var/lib/x/stats.json", false},
    {"log_ips", "on", true},
    {"verbose", "1", true},
    {"simulate_latency_ms", "100", false},
    {"reply_total_kbps", "0", true},
    {"reply_prefix_kbps", "64", true},
    {"metrics_listen", "127.0.0.1:9647", false},
    {"state_file", "/var/lib/x/state.bin", false},
    {"io_threads", "4", false},
};

TEST(SettingsReload, EachKeyIsAppliedAtOnceOrKeptUntilARestart) {
    // A new row in the settings table fails here until KEY_CASES says whether a reload may change
    // it.
    EXPECT_EQ(std::size(KEY_CASES), setting_table().size()) << "a key without a reload rule";
    EXPECT_EQ(setting_table().size(), std::tuple_size_v<decltype(settings_fields(Settings{}))>);
    for (const KeyCase& c : KEY_CASES) {
        SCOPED_TRACE(c.key);
        const SettingRow* key = find_setting(c.key);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->live, c.live);

        Settings fresh;
        std::string error;
        // Just one key differs from the defaults, so the merge must report exactly one change, in
        // one of the two lists.
        ASSERT_TRUE(apply_setting(fresh, c.key, c.value, error)) << error;
        Settings running;
        const Settings before = running;
        const SettingsChanges changes = merge_settings(running, fresh);
        const std::string shown_before = setting_value_text(*key, before);
        // An empty old value is shown as "(empty)", as in "region (empty) -> EU". The new value is
        // taken from the parsed record and not from the case, because "eu" is stored as "EU".
        const std::string shown_before_text = shown_before.empty() ? "(empty)" : shown_before;
        if (c.live) {
            EXPECT_EQ(settings_fields(running), settings_fields(fresh));
            ASSERT_EQ(changes.applied.size(), 1u);
            EXPECT_EQ(changes.applied[0], std::string(c.key) + " " + shown_before_text + " -> " + setting_value_text(*key, fresh));
            EXPECT_TRUE(changes.need_restart.empty());
        } else {
            // The running record must keep telling what the server really uses until it restarts.
            EXPECT_EQ(settings_fields(running), settings_fields(before));
            EXPECT_TRUE(changes.applied.empty());
            ASSERT_EQ(changes.need_restart.size(), 1u);
            EXPECT_EQ(changes.need_restart[0],
                      std::string(c.key) + " " + shown_before_text + " (new " + setting_value_text(*key, fresh) + ")");
        }
    }
}

TEST(SettingsReload, TheLogLinesListChangesAndRestartKeysInKeyOrder) {
    Settings running;
    Settings fresh;
    std::string error;
    ASSERT_TRUE(apply_setting(fresh, "verbose", "yes", error));
    ASSERT_TRUE(apply_setting(fresh, "relay_kbps", "64", error));
    ASSERT_TRUE(apply_setting(fresh, "port", "1234", error));
    // This equals the default, so region must not appear in the lines.
    ASSERT_TRUE(apply_setting(fresh, "region", "", error));
    // The keys were set with verbose first, yet relay_kbps is listed before it: the order is that
    // of the keys, not of the calls.
    const std::vector<std::string> lines = reload_log_lines(merge_settings(running, fresh));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "settings reloaded: relay_kbps 48 -> 64, verbose no -> yes",
                         "settings that need a restart, kept as running: port 47200 (new 1234)",
                     }));
    // The first merge has already taken over relay_kbps and verbose, so nothing is left to apply.
    // The port still differs from the running one, so it is reported again at each reload.
    EXPECT_EQ(reload_log_lines(merge_settings(running, fresh)),
              (std::vector<std::string>{"settings reloaded: nothing changed",
                                        "settings that need a restart, kept as running: port 47200 (new 1234)"}));
    EXPECT_EQ(reload_log_lines(merge_settings(running, running)),
              (std::vector<std::string>{"settings reloaded: nothing changed"}));
}

}  // namespace
}  // namespace quorvane
