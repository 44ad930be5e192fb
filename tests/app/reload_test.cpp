/*
 * Checks reload_settings against a settings file on disk: Running imitates a start through
 * build_settings, the test rewrites or removes the file, and the reload is called directly,
 * without a server process or a signal. The returned log lines are compared in full, and the
 * settings object passed in is then inspected for what changed in place. The command line kept
 * from the start supplies both the path to read and the overrides to apply again.
 */
#include "app/reload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/settings_fields.hpp"
#include "support/temp_dir.hpp"

namespace quorvane {
namespace {

using test::settings_fields;
using testing::TempDir;

// A running process's settings, started from `path` and `overrides`.
struct Running {
    CommandLine command_line;
    Settings settings;
    Running(const std::string& path, std::vector<std::string> overrides) {
        command_line.config_path = path;
        command_line.overrides = std::move(overrides);
        std::string error;
        // ASSERT_TRUE cannot be used in a constructor, so a failed build is recorded here and the
        // test body still runs.
        EXPECT_TRUE(build_settings(command_line, settings, error)) << error;
    }
};

TEST(Reload, TheFileIsReadAgainAndTheOverridesStillWin) {
    TempDir dir;
    const std::string path = dir.file("q.conf", "relay_kbps = 48\nregion = eu\n");
    Running process(path, {"relay_kbps=32"});
    ASSERT_EQ(process.settings.relay_kbps, 32);

    dir.file("q.conf", "relay_kbps = 64\nregion = us\nmax_rooms = 5\nport = 1\n");
    const std::vector<std::string> lines = reload_settings(process.command_line, process.settings);
    // relay_kbps goes from 48 to 64 in the file, but the override gives 32 before and after, so
    // neither line mentions it.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "settings reloaded: region EU -> US, max_rooms 2000 -> 5",
                         "settings that need a restart, kept as running: port 47200 (new 1)",
                     }));
    EXPECT_EQ(process.settings.relay_kbps, 32);
    EXPECT_EQ(process.settings.region, "US");
    EXPECT_EQ(process.settings.max_rooms, 5);
    // A setting that needs a restart is reported with its new value, while the running value must
    // stay.
    EXPECT_EQ(process.settings.port, 47200);
}

TEST(Reload, AFileWithAnErrorChangesNothingAndTheLineNamesPathAndLine) {
    TempDir dir;
    const std::string path = dir.file("q.conf", "region = eu\n");
    Running process(path, {});
    const Settings before = process.settings;

    struct Case {
        const char* text;
        std::string message;
    };
    const Case cases[] = {
        // The good first line must not be applied either.
        {"region = us\nverbose\n", path + ":2: expected key = value"},
        {"# limits\nmax_rooms = 0\n", path + ":2: max_rooms: expected a number 1..1000000"},
        {"colour = red\n", path + ":1: unknown setting \"colour\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        dir.file("q.conf", c.text);
        // The cases share one settings object, so a value wrongly applied by one case would still
        // show in those after it.
        EXPECT_EQ(reload_settings(process.command_line, process.settings),
                  (std::vector<std::string>{"settings not reloaded, nothing changed: " + c.message}));
        EXPECT_EQ(settings_fields(process.settings), settings_fields(before));
    }
    std::filesystem::remove(path);
    EXPECT_EQ(reload_settings(process.command_line, process.settings),
              (std::vector<std::string>{"settings not reloaded, nothing changed: cannot read " + path +
                                                          ": no such file or directory"}));
    EXPECT_EQ(settings_fields(process.settings), settings_fields(before));
}

}  // namespace
}  // namespace quorvane
