// The command line and the settings it builds, without starting a process.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "support/temp_dir.hpp"

namespace quorvane {
namespace {

// Checks two stages in one process: parse_command_line turning an argument list into a
// CommandLine, and build_settings turning that into Settings or an error text. parse puts a
// program name in front of each test's arguments, as main would receive them, and the parser has
// to skip it. The first test looks at the parsed fields alone; the later ones pass parse's result
// straight to build_settings and check the values or the exact message. Bad values surface in the
// second stage, since parsing keeps overrides as plain text.
CommandLine parse(std::vector<std::string> args) {
    std::vector<const char*> argv = {"quorvane-server"};
    // The pointers borrow from args, so args must stay unchanged until the parser returns.
    for (const std::string& a : args) argv.push_back(a.c_str());
    // Unlike main's argv, this one has no null pointer at the end, so the parser must stop at the
    // count.
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

using Action = CommandLine::Action;

struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    Action action;
    std::string config_path;
    std::vector<std::string> overrides;
    // The word that was not recognised, or the target of --query; empty in the other rows.
    std::string argument;
};

// A missing value becomes an empty string, and the first --version, --help, --query or unknown
// word stops the scan but keeps the overrides before it: "--port 5 --version --bogus" yields
// port=5 and no complaint about --bogus.
TEST(CommandLine, OptionsAreReadLeftToRight) {
    const std::vector<ParseCase> cases = {
        {"no arguments", {}, Action::serve, "", {}, ""},
        {"overrides keep their order, the last --config wins",
         {"--port", "2", "--set", "a=b", "--config", "f", "--set", "port=1", "--config", "g"},
         Action::serve, "g", {"port=2", "a=b", "port=1"}, ""},
        {"--port at the end gives an empty number", {"--port"}, Action::serve, "", {"port="}, ""},
        {"--set at the end gives an empty override", {"--set"}, Action::serve, "", {""}, ""},
        {"--config at the end means no file", {"--config", "f", "--config"}, Action::serve, "", {}, ""},
        {"a value is consumed whatever it looks like", {"--set", "--version", "--port", "-h"},
         Action::serve, "", {"--version", "port=-h"}, ""},
        {"--version ends parsing", {"--port", "5", "--version", "--bogus"}, Action::version, "",
         {"port=5"}, ""},
        {"-h", {"-h"}, Action::help, "", {}, ""},
        {"--help ignores what follows", {"--help", "--bogus"}, Action::help, "", {}, ""},
        {"an option joined to its value is unknown", {"--port=5"}, Action::unknown_option, "", {},
         "--port=5"},
        {"a bare word is unknown", {"--set", "a=b", "serve"}, Action::unknown_option, "", {"a=b"},
         "serve"},
        {"--query takes the next argument", {"--query", "h:1", "--bogus"}, Action::query, "", {}, "h:1"},
        {"--query at the end has an empty target", {"--query"}, Action::query, "", {}, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandLine cl = parse(c.args);
        EXPECT_EQ(cl.action, c.action);
        EXPECT_EQ(cl.config_path, c.config_path);
        EXPECT_EQ(cl.overrides, c.overrides);
        EXPECT_EQ(cl.argument, c.argument);
    }
}

// A settings file in a directory of its own, removed at scope end.
struct TempFile {
    // Must stay declared before path, whose initialiser calls dir.file.
    testing::TempDir dir;
    std::string path;
    explicit TempFile(const std::string& content) : path(dir.file("test.conf", content)) {}
};

TEST(BuildSettings, LastAssignmentWinsAndOverridesBeatTheFile) {
    TempFile file("# test\nport = 3000\nmax_rooms = 5\nregion = eu\n");
    Settings s;
    std::string error;

    // Both spellings feed one ordered list, here port=1 then port=2, so neither option outranks
    // the other.
    ASSERT_TRUE(build_settings(parse({"--set", "port=1", "--port", "2"}), s, error)) << error;
    EXPECT_EQ(s.port, 2);
    ASSERT_TRUE(build_settings(parse({"--port", "2", "--set", "port=1"}), s, error)) << error;
    EXPECT_EQ(s.port, 1);

    // The file is read before every override, wherever --config stands.
    ASSERT_TRUE(build_settings(parse({"--set", "max_rooms=7", "--config", file.path}), s, error)) << error;
    EXPECT_EQ(s.max_rooms, 7);
    EXPECT_EQ(s.port, 3000);
    // The file says "eu"; the setting is stored in upper case.
    EXPECT_EQ(s.region, "EU");

    // Split at the first "=", nothing trimmed.
    ASSERT_TRUE(build_settings(parse({"--set", "stats_file=a=b", "--set", "bind="}), s, error)) << error;
    EXPECT_EQ(s.stats_file, "a=b");
    EXPECT_EQ(s.bind, "");

    // Each call starts again from the defaults.
    ASSERT_TRUE(build_settings(parse({}), s, error));
    // s is reused throughout, so without the reset port would still be 3000 and max_rooms 7 from
    // the file case above.
    EXPECT_EQ(s.port, 47200);
    EXPECT_EQ(s.max_rooms, 2000);
}

// Overrides are applied in order and the first failure ends the run: in the last row verbose=yes
// passes, log_ips=TRUE is reported and colour=1 is not. An override without "=" has no reason
// text, hence the trailing space.
TEST(BuildSettings, FailuresCarryTheOverrideAndTheReason) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--set", "max_rooms"}, "bad setting \"max_rooms\" "},
        {{"--set"}, "bad setting \"\" "},
        {{"--port", "abc"}, "bad setting \"port=abc\" port: expected a number 1..65535"},
        {{"--port"}, "bad setting \"port=\" port: expected a number 1..65535"},
        {{"--set", "port =5"}, "bad setting \"port =5\" unknown setting \"port \""},
        {{"--set", "max_rooms=0"}, "bad setting \"max_rooms=0\" max_rooms: expected a number 1..1000000"},
        {{"--set", "verbose=yes", "--set", "log_ips=TRUE", "--set", "colour=1"},
         "bad setting \"log_ips=TRUE\" log_ips: expected true / false"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        Settings s;
        std::string error;
        EXPECT_FALSE(build_settings(parse(args), s, error));
        EXPECT_EQ(error, message);
    }
}

TEST(BuildSettings, SettingsFileMessagesArePassedOnUnchanged) {
    Settings s;
    std::string error;
    EXPECT_FALSE(build_settings(parse({"--config", "/nonexistent/qv.conf"}), s, error));
    EXPECT_EQ(error, "cannot read /nonexistent/qv.conf: no such file or directory");

    TempFile bad("port = 5\nno equals sign\n");
    EXPECT_FALSE(build_settings(parse({"--config", bad.path, "--set", "max_rooms"}), s, error));
    EXPECT_EQ(error, bad.path + ":2: expected key = value");
}

}  // namespace
}  // namespace quorvane
