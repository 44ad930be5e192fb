// The built binary's command line, start-up messages, exit codes and stop.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "server_process.hpp"
#include "support/temp_dir.hpp"
#include "udp_peer.hpp"

namespace quorvane::testing {
namespace {

const std::string PREFIX = "quorvane-server: ";

std::string startup_line(uint16_t port, const std::string& summary_rest) {
    return PREFIX + "version 1.0.0 listening on UDP " + std::to_string(port) + " (port " +
           std::to_string(port) + ", bind 127.0.0.1, " + summary_rest + ")\n";
}

const std::string DEFAULT_REST = "rooms <= 2000, room size <= 8, relay 48 KB/s per link, IPs in log: no";

TEST(CliE2e, VersionAndHelp) {
    const RunResult version = run_server_binary({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "quorvane-server 1.0.0\n");
    EXPECT_EQ(version.err, "");

    // Settings before --version are never read, so a bad one does not matter.
    const RunResult early = run_server_binary({"--port", "abc", "--version", "--bogus"});
    EXPECT_EQ(early.exit_code, 0);
    EXPECT_EQ(early.out, "quorvane-server 1.0.0\n");

    const std::string help = std::string(HELP_TEXT) + "\n";
    EXPECT_NE(help.find("  --config FILE        settings file (key = value; see quorvane-server.conf)\n"),
              std::string::npos);
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        const RunResult r = run_server_binary({option, "--bogus"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, help);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliE2e, UnknownOptionIsNamedWithoutPrefix) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "--bogus"},
        {{"--port=5"}, "--port=5"},
        {{"--set", "port=5", "serve", "--version"}, "serve"},
    };
    for (const auto& [args, named] : cases) {
        SCOPED_TRACE(named);
        const RunResult r = run_server_binary(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "unknown option " + named + " (--help)\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliE2e, BadSettingsEndStartUp) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--set", "max_rooms"}, "bad setting \"max_rooms\" "},
        {{"--set"}, "bad setting \"\" "},
        {{"--set", "--version"}, "bad setting \"--version\" "},
        {{"--port", "abc"}, "bad setting \"port=abc\" port: expected a number 1..65535"},
        {{"--set", "max_room_size=17"}, "bad setting \"max_room_size=17\" max_room_size: expected a number 2..16"},
        {{"--set", "colour=blue"}, "bad setting \"colour=blue\" unknown setting \"colour\""},
        {{"--config", "/nonexistent/qv.conf"}, "cannot read /nonexistent/qv.conf: no such file or directory"},
        {{"--set", "bind=:5"}, "bind: bad address \":5\" (HOST or HOST:PORT)"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        const RunResult r = run_server_binary(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, PREFIX + message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliE2e, StartsOnAFreePortAndStopsCleanlyOnSignals) {
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        uint16_t port = 0;
        auto server = start_server({}, port);
        ASSERT_TRUE(server) << "server did not start";
        ASSERT_TRUE(server->wait_for_err(")\n"));
        EXPECT_EQ(server->err(), startup_line(port, DEFAULT_REST));
        ASSERT_TRUE(server->send_signal(signal_number));
        EXPECT_EQ(server->wait_exit(3000), 0);
        EXPECT_EQ(server->err(), startup_line(port, DEFAULT_REST) + PREFIX + "stopping\n");
    }
}

// Runs the binary with `args`, expects it to start, and returns its start-up
// line's port text; stops it with SIGTERM.
std::string started_port(const std::vector<std::string>& args, std::string* err = nullptr) {
    ServerProcess server(args);
    if (!server.wait_for_err(")\n", 5000)) return "not started: " + server.err();
    if (err != nullptr) *err = server.err();
    server.send_signal(SIGTERM);
    server.wait_exit(3000);
    const std::string& text = server.err();
    const std::string marker = "listening on UDP ";
    const size_t at = text.find(marker);
    if (at == std::string::npos) return text;
    return text.substr(at + marker.size(), text.find(' ', at + marker.size()) - at - marker.size());
}

TEST(CliE2e, TheLastPortAssignmentWins) {
    const uint16_t a = free_udp_port();
    const uint16_t b = free_udp_port();
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    const std::string pa = std::to_string(a);
    const std::string pb = std::to_string(b);
    EXPECT_EQ(started_port({"--set", "port=" + pa, "--port", pb, "--set", "bind=127.0.0.1"}), pb);
    EXPECT_EQ(started_port({"--port", pb, "--set", "port=" + pa, "--set", "bind=127.0.0.1"}), pa);
    // The port after a colon in bind is not the socket's port.
    EXPECT_EQ(started_port({"--port", pa, "--set", "bind=127.0.0.1:" + pb}), pa);
}

TEST(CliE2e, SettingsFileIsReadBeforeTheOverrides) {
    const std::string sample = std::string(QV_SOURCE_DIR) + "/quorvane-server.conf";
    struct stat st {};
    if (::stat(sample.c_str(), &st) != 0) GTEST_SKIP() << "no sample settings file yet";

    // The sample file only documents the defaults.
    uint16_t port = 0;
    auto server = start_server({"--config", sample}, port);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_for_err(")\n"));
    EXPECT_EQ(server->err(), startup_line(port, DEFAULT_REST));

    // An override wins over the file even when --config comes after it.
    TempDir dir;
    const std::string conf = dir.file("qv.conf", "port = 1   # replaced below\nmax_rooms = 5\nregion = eu\n");
    const uint16_t free_port = free_udp_port();
    std::string err;
    EXPECT_EQ(started_port({"--port", std::to_string(free_port), "--set", "bind=127.0.0.1", "--config", conf},
                           &err),
              std::to_string(free_port));
    EXPECT_NE(err.find("(region EU, port " + std::to_string(free_port) + ", bind 127.0.0.1, rooms <= 5,"),
              std::string::npos)
        << err;

    const std::string bad = dir.file("bad.conf", "# fine\nport = 0\n");
    const RunResult r = run_server_binary({"--config", bad});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, PREFIX + bad + ":2: port: expected a number 1..65535\n");
}

TEST(CliE2e, TakenPortIsReported) {
    UdpPeer holder;
    ASSERT_TRUE(holder.ok());
    const std::string port = std::to_string(holder.port());
    const RunResult r = run_server_binary({"--port", port, "--set", "bind=127.0.0.1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind(PREFIX + "cannot use UDP port " + port + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);  // one line
}

TEST(CliE2e, StatisticsFileThatCannotBeReadEndsStartUp) {
    TempDir dir;
    const std::string subdir = dir.path + "/stats.json";
    ASSERT_EQ(::mkdir(subdir.c_str(), 0755), 0);
    const RunResult r = run_server_binary(
        {"--port", std::to_string(free_udp_port()), "--set", "bind=127.0.0.1", "--set", "stats_file=" + subdir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, PREFIX + "cannot read " + subdir + ": is a directory\n");
}

TEST(CliE2e, DamagedStatisticsFileStartsFromZero) {
    TempDir dir;
    const std::string path = dir.file("stats.json", "{\"version\": 2}");
    uint16_t port = 0;
    auto server = start_server({"--set", "stats_file=" + path}, port);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_for_err(")\n"));
    EXPECT_EQ(server->err().rfind(PREFIX + "statistics file " + path +
                                      " is not readable: starting from zero (the file is overwritten)\n" +
                                      PREFIX + "version 1.0.0 listening on UDP ",
                                  0),
              0u)
        << server->err();
    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(3000), 0);
    // Nothing changed, so the damaged file is left as it was.
    EXPECT_EQ(read_file(path), "{\"version\": 2}");
}

}  // namespace
}  // namespace quorvane::testing
