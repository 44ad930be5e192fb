/*
 * Tests load_settings_file from whole files on disk to the resulting Settings and error text. Each
 * test writes its files into a fresh directory, loads them into a record and compares all fields
 * through settings_fields. Two kinds of failure behave differently: a file that cannot be read
 * leaves the record alone, while a bad line stops the load and keeps what the lines above it had
 * set. The last test reads the shipped sample file and proves that its commented keys match the
 * defaults.
 */
#include "config/settings_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "settings_fields.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using test::settings_fields;

// A fresh temporary directory per test, removed afterwards.
class SettingsFile : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs without its
    // directory.
    void SetUp() override { ASSERT_FALSE(tmp_.path.empty()); }
    std::string write(const std::string& name, const std::string& contents) { return tmp_.file(name, contents); }
    quorvane::testing::TempDir tmp_;
    // Members are initialised in the order of declaration, so this must stay below tmp_, whose
    // path it copies.
    fs::path dir_ = tmp_.path;
};

// One file and its outcome. The expected function states just the differences from the defaults,
// and for a file that fails it lists what the lines before the bad one have set.
struct FileCase {
    std::string name;
    std::string contents;
    std::string error;  // empty: loads; otherwise the message after "PATH"
    std::function<void(Settings&)> expected;  // applied to defaults: what the file should yield
};

TEST_F(SettingsFile, Cases) {
    const std::vector<FileCase> cases = {
        {"empty", "", "", [](Settings&) {}},
        {"only comments and blanks", "# public server\n\n   \t\n# port = 1\n", "", [](Settings&) {}},
        {"the documented example",
         "# public server\n\nport = 47200\nregion = eu\nmax_rooms=500   # smaller box\n"
         "stats_file = stats.json\nlog_ips = no\n",
         "",
         [](Settings& s) {
             // The region is stored in upper case. The file's port and log_ips equal the defaults,
             // so they are not listed here.
             s.region = "EU";
             s.max_rooms = 500;
             s.stats_file = "stats.json";
         }},
        {"spacing around = and the line", "port=1000\n  port = 1001  \n\tport\t=\t1002\t\n", "",
         [](Settings& s) { s.port = 1002; }},
        {"comment cuts a value", "max_rooms = 10 # ten\nstats_file = a b # c.json\n", "",
         [](Settings& s) {
             s.max_rooms = 10;
             // The value ends at the first "#" and the space before it is trimmed, while the space
             // inside "a b" stays.
             s.stats_file = "a b";
         }},
        {"further = belong to the value", "bind = a=b=c\n", "", [](Settings& s) { s.bind = "a=b=c"; }},
        {"last line without a line end", "max_rooms = 5\nmax_rooms = 6", "", [](Settings& s) { s.max_rooms = 6; }},
        {"CRLF line ends", "region = eu\r\nmax_rooms = 9\r\n\r\nverbose = on\r\n", "",
         [](Settings& s) {
             s.region = "EU";
             s.max_rooms = 9;
             s.verbose = true;
         }},
        {"empty region clears it", "region = eu\nregion =\n", "", [](Settings& s) { s.region = ""; }},
        {"line without =", "# 1\n\nport = 5\n\n\n\nverbose\nport = 6\n", ":7: expected key = value",
         [](Settings& s) { s.port = 5; }},
        {"= at line start", "max_rooms = 3\n = 5\n", ":2: unknown setting \"\"", [](Settings& s) { s.max_rooms = 3; }},
        {"empty number", "max_rooms =\n", ":1: max_rooms: expected a number 1..1000000", [](Settings&) {}},
        {"bad value after good lines", "max_rooms = 4\nregion = e-u\nmax_rooms = 8\n",
         ":2: region: 1-8 letters / digits (e.g. EU)", [](Settings& s) { s.max_rooms = 4; }},
        {"byte-order mark before a comment", "\xEF\xBB\xBF# settings\nport = 5\n", ":1: expected key = value",
         [](Settings&) {}},
        {"byte-order mark before a key", "\xEF\xBB\xBFport = 5\n", ":1: unknown setting \"\xEF\xBB\xBFport\"",
         [](Settings&) {}},
        {"NUL byte inside the statistics path", std::string("stats_file = a.json\0.x\n", 23),
         ":1: stats_file: expected a path without NUL bytes", [](Settings&) {}},
        {"NUL byte inside a key", std::string("po\0rt = 5\n", 10), std::string(":1: unknown setting \"po\0rt\"", 27),
         [](Settings&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes the same file name, so the contents of the case before must be
        // replaced, not added to.
        const std::string path = write("case.conf", c.contents);
        Settings loaded;
        // The message starts with a marker text: a successful load must leave it untouched, and a
        // failed one must replace it with the path and the reason.
        std::string error = "left over";
        const bool ok = load_settings_file(path, loaded, error);
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(error, c.error.empty() ? "left over" : path + c.error);
        Settings expected;
        c.expected(expected);
        EXPECT_EQ(settings_fields(loaded), settings_fields(expected));
    }
}

TEST_F(SettingsFile, CrlfReadsLikeLf) {
    const std::string lines = "region = eu\nmax_rooms = 9\nstats_file = s.json # x\nlog_ips = yes\n";
    std::string crlf;
    for (char c : lines) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Settings a, b;
    std::string error;
    ASSERT_TRUE(load_settings_file(write("lf.conf", lines), a, error)) << error;
    ASSERT_TRUE(load_settings_file(write("crlf.conf", crlf), b, error)) << error;
    EXPECT_EQ(settings_fields(a), settings_fields(b));
    // Two loads could agree on a wrong value, so one field is also checked against the text
    // itself.
    EXPECT_EQ(b.stats_file, "s.json");
}

TEST_F(SettingsFile, PathThatCannotBeReadFailsWithThePathAndAReason) {
    // The shared list of unreadable paths is built for this loader's size bound, and two cases
    // that concern the path itself are added.
    std::vector<quorvane::testing::HostileFile> cases = quorvane::testing::hostile_files(SETTINGS_FILE_MAX_BYTES, "1 MiB");
    cases.push_back({"missing", [](const std::string& dir) { return dir + "/missing.conf"; },
                     "no such file or directory"});
    cases.push_back({"the directory with a slash", [](const std::string& dir) { return dir + "/"; }, "is a directory"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case prepares its own obstacle in the temporary directory and returns the path to
        // load.
        const std::string path = c.make(tmp_.path);
        Settings s;
        const Settings before = s;
        std::string error;
        EXPECT_FALSE(load_settings_file(path, s, error));
        EXPECT_EQ(error, "cannot read " + path + ": " + c.reason);
        // Unlike an error in a line, a file that cannot be read must leave each field as it was.
        EXPECT_EQ(settings_fields(s), settings_fields(before));
    }
}

TEST_F(SettingsFile, AFileOfExactlyTheBoundLoads) {
    std::string contents = "max_rooms = 7\n";
    // The first line takes 14 bytes and the last line end one more, so the rest is filled with "#"
    // as a single long comment. The total is exactly the bound, which must still be accepted.
    contents += std::string(SETTINGS_FILE_MAX_BYTES - contents.size() - 1, '#') + "\n";
    ASSERT_EQ(contents.size(), SETTINGS_FILE_MAX_BYTES);
    Settings s;
    std::string error;
    EXPECT_TRUE(load_settings_file(write("full.conf", contents), s, error)) << error;
    EXPECT_EQ(s.max_rooms, 7);
}

TEST_F(SettingsFile, RelativePathIsReportedAsGiven) {
    // The working directory belongs to the whole process and has to be put back for the tests that
    // follow. The checks in between are EXPECT, not ASSERT, so that a failed one does not leave
    // the function before the last line restores it.
    const fs::path old_dir = fs::current_path();
    fs::current_path(dir_);
    write("a.conf", "\n\n\n\n\n\nverbose\n");
    Settings s;
    std::string error;
    EXPECT_FALSE(load_settings_file("a.conf", s, error));
    // Six empty lines come first, so the bad line is number 7. The path is repeated as it was
    // passed in, not made absolute.
    EXPECT_EQ(error, "a.conf:7: expected key = value");
    EXPECT_FALSE(load_settings_file("./nope.conf", s, error));
    EXPECT_EQ(error, "cannot read ./nope.conf: no such file or directory");
    fs::current_path(old_dir);
}

// The shipped sample file: loading it changes nothing, and every key it
// documents, once uncommented, loads and still equals the default.
TEST_F(SettingsFile, SampleFileShowsEveryKeyWithItsDefault) {
    const std::string sample = std::string(QV_SOURCE_DIR) + "/quorvane-server.conf";
    Settings loaded;
    std::string error;
    ASSERT_TRUE(load_settings_file(sample, loaded, error)) << error;
    EXPECT_EQ(settings_fields(loaded), settings_fields(Settings{}));

    std::ifstream in(sample);
    std::string line, uncommented;
    std::vector<std::string> keys;
    while (std::getline(in, line)) {
        const auto equals = line.find(" = ");
        // Accepts "# key = value" where the key is a single word. In "# port = 47200" the first
        // space after the "# " is at 6, where " = " starts, so the key is "port". In "# use a = b"
        // that space is at 5 but " = " starts at 7, so the line counts as prose.
        if (line.rfind("# ", 0) == 0 && equals != std::string::npos && line.find(' ', 2) == equals) {
            keys.push_back(line.substr(2, equals - 2));
            uncommented += line.substr(2) + "\n";
        }
    }
    const std::vector<std::string> all_keys = {
        "port", "bind", "region", "max_rooms", "max_room_size", "max_rooms_per_ip", "max_clients_per_ip",
        "room_idle_timeout", "member_timeout", "room_max_age_hours", "relay_kbps", "relay_burst_kb",
        "relay_packets_per_s", "relay_max_packet", "relay_total_kbps", "control_per_s", "control_burst",
        "join_attempts_per_min", "stats_file", "log_ips", "verbose", "simulate_latency_ms", "reply_total_kbps",
        "reply_prefix_kbps", "metrics_listen", "state_file", "io_threads"};
    // Vectors are compared, so a key that is missing, repeated or out of order in the sample fails
    // here.
    EXPECT_EQ(keys, all_keys);
    Settings explicit_defaults;
    ASSERT_TRUE(load_settings_file(write("uncommented.conf", uncommented), explicit_defaults, error)) << error;
    EXPECT_EQ(settings_fields(explicit_defaults), settings_fields(Settings{}));
}

}  // namespace
}  // namespace quorvane
