// quorvane-client, the command-line program on the library, against the real
// server: its options, the password as text, lines typed before the join,
// and what it prints of data that came from the network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/server_process.hpp"
#include "quorvane_client.h"
#include "support/temp_dir.hpp"

namespace quorvane::testing {
namespace {

ServerProcess::Options tool(const std::string& stdin_path = {}) {
    ServerProcess::Options o;
    o.binary = QV_CLIENT_TOOL;
    o.stdin_path = stdin_path;
    return o;
}

// The room code of a "hosted CODE id ..." line.
std::string hosted_code(const std::string& out) {
    const auto at = out.find("hosted ");
    return at == std::string::npos ? std::string() : out.substr(at + 7, 6);
}

TEST(ClientTool, OptionsAreCheckedWhereverTheyStand) {
    struct Row {
        std::vector<std::string> args;
        int exit_code;
        const char* out;  // text expected on standard output, or nullptr
        const char* err;  // text expected on standard error, or nullptr
    };
    const Row rows[] = {
        {{"--help"}, 0, "usage: quorvane-client", nullptr},
        {{"--server", "127.0.0.1", "list", "-h"}, 0, "--password TEXT", nullptr},
        {{"--server", "127.0.0.1", "list", "--bogus-option", "1"}, 2, nullptr, "unknown option --bogus-option"},
        {{"--server", "127.0.0.1", "host", "T", "--max-players", "1"}, 2, nullptr, "--max-players takes"},
        {{"--server", "127.0.0.1", "host", "T", "--max-players", "2x"}, 2, nullptr, "--max-players takes"},
        {{"--server", "127.0.0.1", "join"}, 2, nullptr, "usage:"},
        {{"--server", "127.0.0.1", "join", "ABCDEF", "extra"}, 2, nullptr, "unexpected argument extra"},
        {{"--server", "127.0.0.1", "list", "--port"}, 2, nullptr, "--port needs a value"},
        {{"--server", "no-such-host.invalid", "list"}, 2, nullptr, "name not resolved"},
    };
    for (const Row& row : rows) {
        const RunResult r = run_server_binary(row.args, 10000, tool());
        std::string line;
        for (const auto& a : row.args) line += a + " ";
        EXPECT_EQ(r.exit_code, row.exit_code) << line << r.err;
        if (row.out) {
            EXPECT_NE(r.out.find(row.out), std::string::npos) << line << r.out;
        }
        if (row.err) {
            EXPECT_NE(r.err.find(row.err), std::string::npos) << line << r.err;
        }
    }
}

TEST(ClientTool, HostsAndJoinsWithATextPasswordAndPrintsWhatArrivesSafely) {
    uint16_t port = 0;
    auto server = start_server({}, port);
    ASSERT_TRUE(server);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    // Options after the command count as well as before it.
    ServerProcess host({"--server", at, "host", "lab", "--max-players", "2", "--password", "open sesame",
                        "--send-every", "100", "--duration", "20"},
                       tool());
    ASSERT_TRUE(host.wait_for_out("hosted ", 5000)) << host.err();
    const std::string code = hosted_code(host.out());
    ASSERT_EQ(code.size(), 6u);

    // The room as the list shows it: capacity 2, password flag.
    qvc_socket* socket = qvc_socket_open_at(LOOPBACK, 0);
    qvc_config config;
    qvc_config_init(&config);
    config.server = qvc_endpoint{LOOPBACK, port};
    config.game_version = 1;
    qvc_client* lister = qvc_create(&config);
    ASSERT_EQ(qvc_list_rooms(lister, 0, qvc_now_ms()), QVC_OK);
    qvc_room_entry entry{};
    entry.size = sizeof entry;
    bool listed = false;
    for (int i = 0; i < 400 && !listed; ++i) {
        qvc_socket_pump(socket, lister, 5);
        listed = qvc_room_list_size(lister, nullptr) > 0 && qvc_room_list_entry(lister, 0, &entry) == QVC_OK;
    }
    qvc_destroy(lister);
    qvc_socket_close(socket);
    ASSERT_TRUE(listed);
    EXPECT_EQ(entry.max_players, 2);
    EXPECT_EQ(entry.flags & 0x02, 0x02);

    // A wrong password is refused with its reason.
    const RunResult wrong = run_server_binary({"--server", at, "join", code, "--password", "open sesam"}, 10000, tool());
    EXPECT_EQ(wrong.exit_code, 3) << wrong.out << wrong.err;
    EXPECT_NE(wrong.out.find("refused: wrong password"), std::string::npos) << wrong.out;

    // A line typed before the join completes goes out once it has; its escape
    // sequence reaches the host's terminal as text.
    TempDir dir;
    const std::string typed = dir.file("typed", "hello \x1B[31mred\x1B[0m\n");
    ServerProcess guest({"join", code, "--server", at, "--password", "open sesame", "--send-every", "100",
                         "--duration", "20"},
                        tool(typed));
    ASSERT_TRUE(guest.wait_for_out("joined ", 5000)) << guest.out() << guest.err();
    EXPECT_TRUE(host.wait_for_out("data 1 ", 5000)) << host.out();
    EXPECT_TRUE(host.wait_for_out(": hello \\x1B[31mred\\x1B[0m\n", 5000)) << host.out();
    // Received data is printed with --send-every too, both ways.
    EXPECT_TRUE(host.wait_for_out(": tick ", 5000)) << host.out();
    EXPECT_TRUE(guest.wait_for_out("data 0 ", 5000)) << guest.out();
    EXPECT_EQ(host.out().find('\x1B'), std::string::npos) << "a raw escape reached the terminal";
    host.send_signal(SIGTERM);
    guest.send_signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(5000), 0);
    EXPECT_EQ(guest.wait_exit(5000), 0);
}

}  // namespace
}  // namespace quorvane::testing
