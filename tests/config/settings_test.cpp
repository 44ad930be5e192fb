/*
 * Tests the defaults of Settings and apply_setting, which parses one key and its value into the
 * record. The number keys share one table of limits and readers, while truth words, the region,
 * plain texts, paths and the metrics address have their own cases. Most tests start from a known
 * record, apply one value and check the result, the field and the error text. A success must leave
 * the error text alone. A refusal must replace it and leave the record as it was, except for the
 * region, which is cleared.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings_fields.hpp"

namespace quorvane {
namespace {

using test::settings_fields;

// The limits and defaults are written out here and not read from the settings table, so a change
// there has to be made here as well.
struct NumberKeyCase {
    std::string key;
    int64_t minimum;
    int64_t maximum;
    int64_t default_value;
    // Reads the key's field widened to 64 bits, so one loop can compare fields of different
    // integer types. The braces in int64_t{...} refuse a conversion that could lose a value.
    std::function<int64_t(const Settings&)> field;
};

std::vector<NumberKeyCase> number_keys() {
    return {
        {"port", 1, 65535, 47200, [](const Settings& s) { return int64_t{s.port}; }},
        {"max_rooms", 1, 1000000, 2000, [](const Settings& s) { return int64_t{s.max_rooms}; }},
        {"max_room_size", 2, 16, 8, [](const Settings& s) { return int64_t{s.max_room_size}; }},
        {"max_rooms_per_ip", 1, 1000, 3, [](const Settings& s) { return int64_t{s.max_rooms_per_ip}; }},
        {"max_clients_per_ip", 1, 10000, 16, [](const Settings& s) { return int64_t{s.max_clients_per_ip}; }},
        {"room_idle_timeout", 5, 3600, 60, [](const Settings& s) { return int64_t{s.room_idle_timeout}; }},
        {"member_timeout", 5, 3600, 60, [](const Settings& s) { return int64_t{s.member_timeout}; }},
        {"room_max_age_hours", 1, 168, 12, [](const Settings& s) { return int64_t{s.room_max_age_hours}; }},
        {"relay_kbps", 1, 100000, 48, [](const Settings& s) { return int64_t{s.relay_kbps}; }},
        {"relay_burst_kb", 1, 100000, 96, [](const Settings& s) { return int64_t{s.relay_burst_kb}; }},
        {"relay_packets_per_s", 1, 100000, 120, [](const Settings& s) { return int64_t{s.relay_packets_per_s}; }},
        {"relay_max_packet", 512, 65000, 16384, [](const Settings& s) { return int64_t{s.relay_max_packet}; }},
        {"relay_total_kbps", 0, 10000000, 0, [](const Settings& s) { return int64_t{s.relay_total_kbps}; }},
        {"control_per_s", 1, 100000, 20, [](const Settings& s) { return int64_t{s.control_per_s}; }},
        {"control_burst", 1, 100000, 60, [](const Settings& s) { return int64_t{s.control_burst}; }},
        {"join_attempts_per_min", 1, 100000, 20, [](const Settings& s) { return int64_t{s.join_attempts_per_min}; }},
        {"simulate_latency_ms", 0, 5000, 0, [](const Settings& s) { return int64_t{s.simulate_latency_ms}; }},
        {"reply_total_kbps", 0, 10000000, 8192, [](const Settings& s) { return int64_t{s.reply_total_kbps}; }},
        {"reply_prefix_kbps", 0, 10000000, 1024, [](const Settings& s) { return int64_t{s.reply_prefix_kbps}; }},
        {"io_threads", 1, 64, 1, [](const Settings& s) { return int64_t{s.io_threads}; }},
    };
}

TEST(Settings, DefaultsAreTheDocumentedOnes) {
    const Settings s;
    // Together with the checks below this covers each field of settings_fields, the number keys by
    // the loop and the rest by name.
    for (const auto& k : number_keys()) EXPECT_EQ(k.field(s), k.default_value) << k.key;
    EXPECT_EQ(s.bind, "0.0.0.0");
    EXPECT_EQ(s.region, "");
    EXPECT_EQ(s.stats_file, "");
    EXPECT_FALSE(s.log_ips);
    EXPECT_FALSE(s.verbose);
    EXPECT_EQ(s.metrics_listen, "");
    EXPECT_EQ(s.state_file, "");
}

TEST(ApplySetting, NumberKeysAcceptTheirWholeRangeAndNothingElse) {
    for (const auto& k : number_keys()) {
        SCOPED_TRACE(k.key);
        const std::string message = k.key + ": expected a number " + std::to_string(k.minimum) + ".." +
                                    std::to_string(k.maximum);
        // Pairs of a value and whether it must be accepted. Signs, blanks, exponents, hex and
        // trailing letters are refused, so the parser has to take the whole text as plain digits.
        // For port, "65535" passes, while "65536", "+65535" and "65535 " fail.
        std::vector<std::pair<std::string, bool>> values = {
            {std::to_string(k.minimum), true},
            {std::to_string(k.maximum), true},
            {std::to_string(k.maximum + 1), false},
            {"", false},
            {"0000000001", false},  // ten characters fail even when the value is small
            {"+" + std::to_string(k.maximum), false},
            {"-1", false},
            {" " + std::to_string(k.maximum), false},
            {std::to_string(k.maximum) + " ", false},
            {"1e3", false},
            {"0x10", false},
            {"12a", false},
            {"9999999999", false},
            {"999999999", k.maximum >= 999999999},
        };
        // With a minimum of 0 the value below it would be "-1", which is already in the list.
        if (k.minimum > 0) values.push_back({std::to_string(k.minimum - 1), false});
        // Nine digits with leading zeros are read normally.
        const std::string padded = std::string(9 - std::to_string(k.maximum).size(), '0') + std::to_string(k.maximum);
        values.push_back({padded, true});

        for (const auto& [value, ok] : values) {
            SCOPED_TRACE("value \"" + value + "\"");
            Settings s;
            const Settings before = s;
            std::string error = "left over";
            ASSERT_EQ(apply_setting(s, k.key, value, error), ok);
            if (ok) {
                EXPECT_EQ(k.field(s), std::stoll(value));
                EXPECT_EQ(error, "left over");  // untouched on success
            } else {
                EXPECT_EQ(error, message);  // replaced, not appended to
                // All fields are compared, so a refused number may not change another key either.
                EXPECT_EQ(settings_fields(s), settings_fields(before));
            }
        }
    }
}

TEST(ApplySetting, LeadingZerosAndPortBoundaries) {
    Settings s;
    std::string error;
    // Leading zeros do not mean octal: the text is read as 10, not 8.
    ASSERT_TRUE(apply_setting(s, "max_rooms", "000000010", error));
    EXPECT_EQ(s.max_rooms, 10);
    ASSERT_TRUE(apply_setting(s, "port", "65535", error));
    EXPECT_EQ(s.port, 65535);
    EXPECT_FALSE(apply_setting(s, "port", "0", error));
    EXPECT_EQ(error, "port: expected a number 1..65535");
    EXPECT_FALSE(apply_setting(s, "port", "65536", error));
    EXPECT_EQ(error, "port: expected a number 1..65535");
    // Both refused values leave the last accepted port in place.
    EXPECT_EQ(s.port, 65535);
    EXPECT_FALSE(apply_setting(s, "relay_max_packet", "511", error));
    EXPECT_EQ(error, "relay_max_packet: expected a number 512..65000");
}

TEST(ApplySetting, LastAssignmentWins) {
    Settings s;
    std::string error;
    ASSERT_TRUE(apply_setting(s, "max_rooms", "5", error));
    ASSERT_TRUE(apply_setting(s, "max_rooms", "7", error));
    EXPECT_EQ(s.max_rooms, 7);
}

// The words must match exactly: other capitals, a leading blank, an empty text and numbers other
// than 0 and 1 are refused.
TEST(ApplySetting, TruthWords) {
    struct Case {
        std::string value;
        bool ok;
        bool result;  // the field afterwards, starting from the opposite of `result` when ok
    };
    const std::vector<Case> cases = {
        {"1", true, true},      {"true", true, true},    {"yes", true, true},   {"on", true, true},
        {"0", true, false},     {"false", true, false},  {"no", true, false},   {"off", true, false},
        {"TRUE", false, false}, {"On", false, false},    {"", false, false},    {" on", false, false},
        {"2", false, false},    {"y", false, false},     {"enabled", false, false},
    };
    for (const std::string key : {"log_ips", "verbose"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(key + " = \"" + c.value + "\"");
            // Both starting values are tried. With one alone, a call that wrote nothing could pass
            // when the field already held the expected result.
            for (const bool start : {false, true}) {
                Settings s;
                s.log_ips = s.verbose = start;
                std::string error;
                ASSERT_EQ(apply_setting(s, key, c.value, error), c.ok);
                const bool field = key == "log_ips" ? s.log_ips : s.verbose;
                if (c.ok) {
                    EXPECT_EQ(field, c.result);
                } else {
                    EXPECT_EQ(field, start);
                    EXPECT_EQ(error, key + ": expected true / false");
                }
                // Both fields began with the same value, so a change in the other one shows that
                // the key was stored in the wrong place.
                const bool other = key == "log_ips" ? s.verbose : s.log_ips;
                EXPECT_EQ(other, start);
            }
        }
    }
}

// Blanks, tabs and line ends are removed before the text is checked and put in upper case, so " e
// \t u \r\n" becomes "EU". An empty value is accepted and clears the region, but one made of
// blanks alone is an error although nothing remains of it. Nine letters, punctuation and bytes
// outside ASCII are refused.
TEST(ApplySetting, Region) {
    struct Case {
        std::string value;
        bool ok;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"eu", true, "EU"},
        {" e \t u \r\n", true, "EU"},
        {"EU1", true, "EU1"},
        {"abcdefgh", true, "ABCDEFGH"},
        {"", true, ""},
        {"abcdefghi", false, ""},
        {"e-u", false, ""},
        {"\xC4U", false, ""},
        {"   ", false, ""},
        {"e_u", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("region = \"" + c.value + "\"");
        Settings s;
        // A start value that no case yields tells a cleared region from one that was not touched.
        s.region = "OLD";
        std::string error = "left over";
        ASSERT_EQ(apply_setting(s, "region", c.value, error), c.ok);
        EXPECT_EQ(s.region, c.stored);  // a refused value clears the region
        EXPECT_EQ(error, c.ok ? "left over" : "region: 1-8 letters / digits (e.g. EU)");
    }
}

// apply_setting neither trims these texts nor cuts them at "#". That is done when a file is read,
// so a value that comes from elsewhere keeps its blanks and odd bytes.
TEST(ApplySetting, TextKeysAreStoredUnchanged) {
    for (const std::string key : {"bind", "stats_file", "state_file"}) {
        for (const std::string value : {"", " some path # with=odd bytes \xFF ", "0.0.0.0"}) {
            Settings s;
            std::string error;
            ASSERT_TRUE(apply_setting(s, key, value, error));
            EXPECT_EQ(key == "bind" ? s.bind : key == "stats_file" ? s.stats_file : s.state_file, value);
        }
    }
}

TEST(ApplySetting, StatsAndStateFileWithANulByteAreRefused) {
    // A path cut at its NUL would name another file, and its temporary file the file itself.
    for (const std::string key : {"stats_file", "state_file"}) {
        // The lengths are given because a string made from a plain literal would end at the NUL:
        // "stats.json", the NUL and "x" are 12 bytes.
        for (const std::string& value : {std::string("stats.json\0x", 12), std::string("\0", 1),
                                        std::string("/var/lib/q/\0.json", 17)}) {
            Settings s;
            // Both paths are filled, so the checks below also notice a refusal that clears the
            // other key's field.
            s.stats_file = s.state_file = "old.json";
            std::string error;
            EXPECT_FALSE(apply_setting(s, key, value, error));
            EXPECT_EQ(error, key + ": expected a path without NUL bytes");
            EXPECT_EQ(s.stats_file, "old.json");
            EXPECT_EQ(s.state_file, "old.json");
        }
    }
}

// The port is what follows the last colon, so "a:b:9647" is accepted with a host that contains a
// colon itself. The host may not be empty, and the port must be plain digits from 1 to 65535. The
// empty value is accepted as well.
TEST(ApplySetting, MetricsListen) {
    const std::string message = "metrics_listen: expected HOST:PORT (e.g. 127.0.0.1:9647)";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1:9647", true}, {"", true},          {"localhost:1", true},  {"host:65535", true},
        {"a:b:9647", true},       {"127.0.0.1", false}, {":9647", false},      {"host:", false},
        {"host:0", false},        {"host:65536", false}, {"host:123456", false}, {"host:+80", false},
        {"host:80 ", false},
    };
    for (const auto& [value, ok] : cases) {
        SCOPED_TRACE("metrics_listen = \"" + value + "\"");
        Settings s;
        // An old address makes both outcomes visible: the accepted empty value must replace it,
        // and a refused one must leave it.
        s.metrics_listen = "old:1";
        std::string error;
        ASSERT_EQ(apply_setting(s, "metrics_listen", value, error), ok);
        if (ok) {
            EXPECT_EQ(s.metrics_listen, value);
        } else {
            EXPECT_EQ(error, message);
            EXPECT_EQ(s.metrics_listen, "old:1");
        }
    }
}

// Keys are compared exactly, without trimming or folding of case, so "Port" and "port " are both
// unknown. The message quotes the key byte for byte, even a control character.
TEST(ApplySetting, UnknownKeysAreNamed) {
    for (const std::string key : {"Port", "", "port ", " port", "maxrooms", "region\x01"}) {
        Settings s;
        const Settings before = s;
        std::string error;
        // The value "1" would suit many keys, port among them, so the refusal is due to the key.
        EXPECT_FALSE(apply_setting(s, key, "1", error));
        EXPECT_EQ(error, "unknown setting \"" + key + "\"");
        EXPECT_EQ(settings_fields(s), settings_fields(before));
    }
}

}  // namespace
}  // namespace quorvane
