// The client library's relay budget against the server's relay itself: one
// budget per sending member, shared by every destination, so the client
// refuses exactly the datagrams the server would drop.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocol/messages.hpp"
#include "client/relay_budget.hpp"
#include "server_fixture.hpp"

namespace quorvane::testing {
namespace {

TEST(RelayMirror, TheClientsBudgetSaysYesExactlyWhenTheServerForwards) {
    for (int joiners : {1, 3}) {
        SCOPED_TRACE(std::to_string(joiners + 1) + " members");
        ServerFixture f;
        f.settings.relay_kbps = 4;
        f.settings.relay_burst_kb = 6;
        f.settings.relay_packets_per_s = 30;
        f.make();
        std::vector<Endpoint> members = {ep(10, 0, 0, 1, 1000)};
        HostRoom h = host_message(100);
        h.max_players = 8;
        const auto state = f.host(members[0], h);
        ASSERT_TRUE(state);
        for (int i = 1; i <= joiners; ++i) {
            members.push_back(ep(10, 0, 1, static_cast<uint8_t>(i), static_cast<uint16_t>(2000 + i)));
            const auto reply = f.join(members.back(), join_message(100 + uint64_t(i), state->room_code));
            ASSERT_TRUE(reply && reply->result == ReplyCode::ok);
        }
        client::RelayLimits limits;
        limits.kbps = 4;
        limits.burst_kb = 6;
        limits.packets_per_s = 30;
        client::RelayBudget budget;  // member 1's, for all its destinations
        int forwarded = 0, agreed = 0, sends = 0;
        // Member 1 sends to every other member in turn: bursts, pauses and
        // sizes that make each of the two buckets the one that refuses.
        for (int step = 0; step < 3000; ++step) {
            const uint8_t to = static_cast<uint8_t>((step % (joiners + 1) == 1) ? 0 : step % (joiners + 1));
            const size_t size = step % 7 == 0 ? 1200 : step % 3 == 0 ? 20 : 300;
            const std::vector<uint8_t> payload(size, 0x42);
            const bool server_forwards = !f.send(members[1], encode_relay_send(101, to, payload)).empty();
            const bool client_grants = budget.take(limits, size, members.size() - 1, f.now);
            ++sends;
            forwarded += server_forwards;
            agreed += server_forwards == client_grants;
            ASSERT_EQ(server_forwards, client_grants) << "datagram " << step << " at " << f.now;
            f.advance(step % 50 < 40 ? 1 : 37);
        }
        EXPECT_EQ(agreed, sends);
        EXPECT_GT(forwarded, 0);
        EXPECT_LT(forwarded, sends) << "the limits were reached";
    }
}

}  // namespace
}  // namespace quorvane::testing
