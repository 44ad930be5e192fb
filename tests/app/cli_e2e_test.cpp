// The built binary's command line, start-up messages, exit codes and stop.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "protocol/messages.hpp"
#include "server_process.hpp"
#include "support/temp_dir.hpp"
#include "io_threads_param.hpp"
#include "udp_peer.hpp"
#include "version.hpp"

namespace quorvane::testing {
namespace {

// Start-up errors and log lines on standard error begin with this; the unknown-option message and
// the --version line do without it.
const std::string PREFIX = "quorvane-server: ";
const std::string VERSION_LINE = "quorvane-server " + std::string(PROGRAM_VERSION) + "\n";

std::string startup_line(uint16_t port, const std::string& summary_rest) {
    return PREFIX + "version " + std::string(PROGRAM_VERSION) + " listening on UDP " + std::to_string(port) + " (port " +
           std::to_string(port) + ", bind 127.0.0.1, " + summary_rest + ")\n";
}

// The tail of the line for default settings. A changed default for any value shown here must be
// changed here too.
const std::string DEFAULT_REST = "rooms <= 2000, room size <= 8, relay 48 KB/s per link, IPs in log: no";

TEST(CliE2e, VersionAndHelp) {
    const RunResult version = run_server_binary({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, VERSION_LINE);
    EXPECT_EQ(version.err, "");

    // Settings before --version are never read, so a bad one does not matter.
    const RunResult early = run_server_binary({"--port", "abc", "--version", "--bogus"});
    EXPECT_EQ(early.exit_code, 0);
    EXPECT_EQ(early.out, VERSION_LINE);

    // The expected text is built from the program's own HELP_TEXT, so rewording the help does not
    // break the comparison below; only the --config line is pinned word for word.
    const std::string help = std::string(HELP_TEXT) + "\n";
    EXPECT_NE(help.find("  --config FILE        settings file (key = value; see quorvane-server.conf)\n"),
              std::string::npos);
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        // The unknown option after the help option must not be reached: if it were, the exit code
        // would be 1.
        const RunResult r = run_server_binary({option, "--bogus"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, help);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliE2e, UnknownOptionIsNamedWithoutPrefix) {
    // Arguments are taken in order. An option and its value must be two arguments, so --port=5 is
    // unknown as a whole, and in the last case the stray word ends the run before --version is
    // reached.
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
    // A --set at the end of the line counts as an empty setting, and one followed by --version
    // takes that word as its value instead of printing the version. These messages are compared
    // whole, so the space after the closing quote matters even where no reason follows it.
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

class CliServeE2e : public IoThreadsE2e {};
QV_IO_THREADS_TABLE(CliServeE2e);

TEST_P(CliServeE2e, StartsOnAFreePortAndStopsCleanlyOnSignals) {
    // The signal ends the process, so each one gets a server of its own.
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        uint16_t port = 0;
        auto server = start_server({}, port);
        ASSERT_TRUE(server) << "server did not start";
        // The start-up line ends with a closing parenthesis and a line feed; waiting for them
        // keeps the comparison from seeing half a line.
        ASSERT_TRUE(server->wait_for_err(")\n"));
        EXPECT_EQ(server->err(), startup_line(port, DEFAULT_REST));
        ASSERT_TRUE(server->send_signal(signal_number));
        EXPECT_EQ(server->wait_exit(3000), 0);
        // Read after the exit, when the output is complete: nothing but the stopping line may have
        // been added.
        EXPECT_EQ(server->err(), startup_line(port, DEFAULT_REST) + PREFIX + "stopping\n");
    }
}

// Runs the binary with `args`, expects it to start, and returns its start-up
// line's port text; stops it with SIGTERM.
std::string started_port(const std::vector<std::string>& args, std::string* err = nullptr) {
    ServerProcess server(serving_args(args));
    // The failure text is returned in place of a port, so the caller's comparison fails and shows
    // what the server wrote.
    if (!server.wait_for_err(")\n", 5000)) return "not started: " + server.err();
    // Copied before the signal is sent, so the caller does not get the output of the stop.
    if (err != nullptr) *err = server.err();
    server.send_signal(SIGTERM);
    server.wait_exit(3000);
    const std::string& text = server.err();
    const std::string marker = "listening on UDP ";
    const size_t at = text.find(marker);
    if (at == std::string::npos) return text;
    // Takes the characters between the marker and the next space: "listening on UDP 4242 (port
    // 4242" gives "4242".
    return text.substr(at + marker.size(), text.find(' ', at + marker.size()) - at - marker.size());
}

TEST_P(CliServeE2e, TheLastPortAssignmentWins) {
    const uint16_t a = free_udp_port();
    const uint16_t b = free_udp_port();
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    const std::string pa = std::to_string(a);
    const std::string pb = std::to_string(b);
    // The same two ports are given in both orders and both spellings. If --port or --set had a
    // fixed precedence, one of the two lines would fail.
    EXPECT_EQ(started_port({"--set", "port=" + pa, "--port", pb, "--set", "bind=127.0.0.1"}), pb);
    EXPECT_EQ(started_port({"--port", pb, "--set", "port=" + pa, "--set", "bind=127.0.0.1"}), pa);
    // The port after a colon in bind is not the socket's port.
    EXPECT_EQ(started_port({"--port", pa, "--set", "bind=127.0.0.1:" + pb}), pa);
}

TEST_P(CliServeE2e, SettingsFileIsReadBeforeTheOverrides) {
    const std::string sample = std::string(QV_SOURCE_DIR) + "/quorvane-server.conf";
    struct stat st {};
    if (::stat(sample.c_str(), &st) != 0) GTEST_SKIP() << "no sample settings file yet";

    // The sample file only documents the defaults.
    uint16_t port = 0;
    // Equality with the default line shows that the sample changes none of the values printed
    // there.
    auto server = start_server({"--config", sample}, port);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_for_err(")\n"));
    EXPECT_EQ(server->err(), startup_line(port, DEFAULT_REST));

    // An override wins over the file even when --config comes after it.
    TempDir dir;
    // The three keys play different parts: port must lose to the command line, while max_rooms and
    // region must survive from the file. The trailing comment on the first line must not become
    // part of the value.
    const std::string conf = dir.file("qv.conf", "port = 1   # replaced below\nmax_rooms = 5\nregion = eu\n");
    const uint16_t free_port = free_udp_port();
    std::string err;
    EXPECT_EQ(started_port({"--port", std::to_string(free_port), "--set", "bind=127.0.0.1", "--config", conf},
                           &err),
              std::to_string(free_port));
    // Region and room limit come from the file and the port from the override, all in one line.
    // The region is written in lower case in the file and shown in upper case.
    EXPECT_NE(err.find("(region EU, port " + std::to_string(free_port) + ", bind 127.0.0.1, rooms <= 5,"),
              std::string::npos)
        << err;

    const std::string bad = dir.file("bad.conf", "# fine\nport = 0\n");
    const RunResult r = run_server_binary({"--config", bad});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, PREFIX + bad + ":2: port: expected a number 1..65535\n");
}

// Whoever holds the port, a plain socket, a socket with SO_REUSEPORT (which
// would let a group of them join it silently) or a running copy of the
// server with one or four I/O threads: start-up fails with one line, exit 1.
TEST(CliE2e, TakenPortIsReported) {
    // Describes who occupies the port before the second server starts; reuse_port is read only
    // when io_threads is 0.
    struct Holder {
        std::string name;
        int io_threads;    // 0: a plain test socket
        bool reuse_port;   // for the plain socket
    };
    const std::vector<Holder> holders = {
        {"plain socket", 0, false},
        {"socket with SO_REUSEPORT", 0, true},
        {"server with 1 I/O thread", 1, false},
        {"server with 4 I/O threads", 4, false},
    };
    for (const Holder& holder : holders) {
        // Each holder meets a starter with one thread and one with four, which makes eight runs,
        // each on a port of its own.
        for (int starter_threads : {1, 4}) {
            SCOPED_TRACE(holder.name + ", starting with io_threads " + std::to_string(starter_threads));
            uint16_t port = 0;
            // One of these three holds the port in a given round. The two pointers release theirs
            // at the end of the round; the raw descriptor is closed by hand.
            std::unique_ptr<UdpPeer> socket;
            std::unique_ptr<ServerProcess> server;
            int raw = -1;
            if (holder.io_threads > 0) {
                // The thread count is set just for this start and put back to 1 before the
                // assertion, so that a failed start does not leave it changed for later tests.
                io_threads_under_test() = holder.io_threads;
                server = start_server({}, port);
                io_threads_under_test() = 1;
                ASSERT_TRUE(server);
            } else if (!holder.reuse_port) {
                socket = std::make_unique<UdpPeer>();
                ASSERT_TRUE(socket->ok());
                port = socket->port();
            } else {
                raw = ::socket(AF_INET, SOCK_DGRAM, 0);
                // SO_REUSEPORT has to be set before bind to count for the binding.
                const int on = 1;
                ::setsockopt(raw, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
                // The port stays zero, so the kernel picks a free one at bind and getsockname
                // reads it back.
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(LOOPBACK);
                ASSERT_EQ(::bind(raw, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
                socklen_t length = sizeof a;
                ::getsockname(raw, reinterpret_cast<sockaddr*>(&a), &length);
                port = ntohs(a.sin_port);
            }
            const std::string text = std::to_string(port);
            const RunResult r = run_server_binary(
                {"--port", text, "--set", "bind=127.0.0.1", "--set", "io_threads=" + std::to_string(starter_threads)});
            EXPECT_EQ(r.exit_code, 1);
            // On Linux 98 is EADDRINUSE, the error bind gives for an address already taken.
            EXPECT_EQ(r.err, PREFIX + "cannot use UDP port " + text + ": socket error 98\n");
            if (server) {
                // The running copy still serves, alone.
                UdpPeer asker;
                // The reply must come from the running copy, since the second process has already
                // exited by now.
                asker.send(Endpoint{LOOPBACK, port}, encode_status_request());
                EXPECT_TRUE(asker.receive_type(MessageType::StatusReply, 2000));
                server->send_signal(SIGTERM);
                EXPECT_EQ(server->wait_exit(3000), 0);
            }
            // Closed only after the run, because the port must be held while the second server
            // tries to take it.
            if (raw >= 0) ::close(raw);
        }
    }
}

TEST(CliE2e, StatisticsFileThatCannotBeReadEndsStartUp) {
    TempDir dir;
    // A directory under the file's name exists but cannot be read as a file, which is a different
    // case from a missing one.
    const std::string subdir = dir.path + "/stats.json";
    ASSERT_EQ(::mkdir(subdir.c_str(), 0755), 0);
    // Port and bind are good here, which leaves the statistics path as the only reason to fail.
    const RunResult r = run_server_binary(
        {"--port", std::to_string(free_udp_port()), "--set", "bind=127.0.0.1", "--set", "stats_file=" + subdir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, PREFIX + "cannot read " + subdir + ": is a directory\n");
}

TEST_P(CliServeE2e, DamagedStatisticsFileStartsFromZero) {
    TempDir dir;
    // This is well-formed JSON, but the server does not accept its content. Unlike a path that
    // cannot be read, that does not end start-up.
    const std::string path = dir.file("stats.json", "{\"version\": 2}");
    uint16_t port = 0;
    auto server = start_server({"--set", "stats_file=" + path}, port);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_for_err(")\n"));
    // rfind with position 0 tests that the output starts with this text. The warning must come
    // before the start-up line, whose end is left out of the comparison.
    EXPECT_EQ(server->err().rfind(PREFIX + "statistics file " + path +
                                      " is not readable: starting from zero (the file is overwritten)\n" +
                                      PREFIX + "version " + std::string(PROGRAM_VERSION) + " listening on UDP ",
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
