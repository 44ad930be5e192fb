// The built binary with standard error on a pipe whose reader has gone: log
// lines are lost, nothing else.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "one_game.hpp"
#include "protocol/messages.hpp"
#include "server_process.hpp"
#include "support/temp_dir.hpp"
#include "udp_peer.hpp"

namespace quorvane::testing {
namespace {

TEST(SignalsE2e, ALogLineToAClosedPipeIsLostAndTheServerGoesOn) {
    // With verbose the first lost line is the room event, before the answer to
    // that datagram; without, it is "stopping", after the last save.
    for (const std::string verbose : {"yes", "no"}) {
        SCOPED_TRACE("verbose " + verbose);
        TempDir dir;
        const std::string path = dir.path + "/stats.json";
        uint16_t port = 0;
        auto server = start_server({"--set", "verbose=" + verbose, "--set", "stats_file=" + path}, port);
        ASSERT_TRUE(server);
        server->close_err();

        ASSERT_TRUE(count_one_game(port));
        UdpPeer client;  // still serving after the lost line
        client.send(Endpoint{LOOPBACK, port}, encode_status_request());
        EXPECT_TRUE(client.receive_type(MessageType::StatusReply, 3000));

        ASSERT_TRUE(server->send_signal(SIGTERM));
        EXPECT_EQ(server->wait_exit(3000), 0);
        EXPECT_NE(read_file(path).find("\"total\": 1"), std::string::npos);
    }
}

}  // namespace
}  // namespace quorvane::testing
