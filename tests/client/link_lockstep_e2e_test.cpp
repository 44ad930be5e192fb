// The lockstep example against the real server: four players, a turn every
// 100 ms on the reliable channel, 10 % of every datagram lost by the
// library's simulator; every turn reaches every player in order and every
// state stays equal.
#include <gtest/gtest.h>

#include <string>

#include "app/server_process.hpp"

#ifndef QV_LOCKSTEP_BINARY
#error "QV_LOCKSTEP_BINARY must name the lockstep example"
#endif

namespace quorvane::testing {
namespace {

TEST(LockstepExample, FourPlayersAtTenPercentLossStayInStep) {
    uint16_t port = 0;
    auto server = start_server({}, port);
    ASSERT_TRUE(server);
    ServerProcess::Options options;
    options.binary = QV_LOCKSTEP_BINARY;
    for (const char* players : {"2", "4"}) {
        SCOPED_TRACE(std::string(players) + " players");
        ServerProcess game({"127.0.0.1:" + std::to_string(port), "--players", players, "--turns", "100", "--loss", "100",
                            "--seed", "7"},
                           options);
        ASSERT_TRUE(game.started());
        const int code = game.wait_exit(60000);
        EXPECT_EQ(code, 0) << game.out() << game.err();
        EXPECT_NE(game.out().find("every turn everywhere, in order, states equal"), std::string::npos) << game.out();
        EXPECT_EQ(game.out().find(" 0 checksums compared"), std::string::npos) << "the states were compared";
    }
}

}  // namespace
}  // namespace quorvane::testing
