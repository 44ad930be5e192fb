// Two clients that cannot reach each other directly, through the server's
// relay itself, 15 ms from each: a lockstep game of 20 turns a second, alone
// and then beside a 1 MiB transfer on the bulk channel. The transfer must not
// make any turn later by more than a round trip, and the server must drop
// nothing (the client's copy of its budget says no first).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "client/game_client.hpp"
#include "client/link.hpp"
#include "quorvane_client.h"
#include "server_fixture.hpp"

namespace quorvane::testing {
namespace {

constexpr uint64_t ONE_WAY_MS = 15;  // each client to the server

struct RelayWorld : ServerFixture {
    const Endpoint server_ep{0x0A000001, 47200};
    const Endpoint a_ep{0x0A000002, 1000}, b_ep{0x0A000003, 1000};
    std::optional<client::GameClient> a, b;
    // (due, to, from, bytes); direct datagrams between the clients never arrive.
    std::multimap<uint64_t, std::tuple<Endpoint, Endpoint, std::vector<uint8_t>>> wire;

    RelayWorld() {
        client::ClientConfig c;
        c.server = server_ep;
        c.game_version = 1;
        a.emplace(c);
        b.emplace(c);
    }
    void drain(client::GameClient& c, const Endpoint& from) {
        auto& out = c.wire();
        while (!out.empty()) {
            const auto& d = out.front();
            if (d.to == server_ep) wire.emplace(now + ONE_WAY_MS, std::make_tuple(d.to, from, d.bytes));
            out.pop_front();
        }
    }
    void tick() {
        while (!wire.empty() && wire.begin()->first <= now) {
            auto [to, from, bytes] = wire.begin()->second;
            wire.erase(wire.begin());
            if (to == server_ep) {
                for (auto& o : send(from, bytes)) wire.emplace(now + ONE_WAY_MS, std::make_tuple(o.to, server_ep, o.bytes));
            } else if (to == a_ep) {
                a->receive(from, bytes, now);
            } else if (to == b_ep) {
                b->receive(from, bytes, now);
            }
        }
        a->poll(now);
        b->poll(now);
        drain(*a, a_ep);
        drain(*b, b_ep);
        ++now;
    }
    bool has_event(client::GameClient& c, client::EventType type, client::Event* out = nullptr) {
        bool found = false;
        while (!c.events.empty()) {
            if (c.events.front().type == type) {
                found = true;
                if (out) *out = c.events.front();
            }
            c.events.pop_front();
        }
        return found;
    }
};

// Turn latencies from a to b over `turns` turns, with `bulk` bytes queued on
// the bulk channel at the start; the bulk message's arrival in `bulk_done`.
std::vector<uint64_t> play(RelayWorld& w, int turns, size_t bulk, bool& bulk_done) {
    if (bulk) {
        EXPECT_EQ(w.a->send(1, QVC_CHANNEL_BULK, std::vector<uint8_t>(bulk, 0x5A), w.now), QVC_OK);
    }
    std::vector<uint64_t> sent_at, latency;
    bulk_done = false;
    const uint64_t start = w.now;
    for (int guard = 0; guard < 120000 && (int(latency.size()) < turns || (bulk && !bulk_done)); ++guard) {
        if (int(sent_at.size()) < turns && w.now >= start + 50 * sent_at.size()) {
            std::vector<uint8_t> turn(100, 1);
            const uint32_t n = static_cast<uint32_t>(sent_at.size());
            std::memcpy(turn.data(), &n, 4);
            EXPECT_EQ(w.a->send(1, QVC_CHANNEL_RELIABLE, turn, w.now), QVC_OK);
            EXPECT_EQ(w.b->send(0, QVC_CHANNEL_RELIABLE, turn, w.now), QVC_OK);
            sent_at.push_back(w.now);
        }
        w.tick();
        while (!w.b->game_data.empty()) {
            const auto& m = w.b->game_data.front();
            if (m.channel == QVC_CHANNEL_BULK) {
                EXPECT_EQ(m.payload.size(), bulk);
                bulk_done = true;
            } else if (m.channel == QVC_CHANNEL_RELIABLE) {
                uint32_t n;
                std::memcpy(&n, m.payload.data(), 4);
                EXPECT_EQ(n, latency.size()) << "in order";
                latency.push_back(w.now - sent_at[n]);
            }
            w.b->game_data.pop_front();
        }
        w.a->game_data.clear();
    }
    return latency;
}

TEST(RelayBulk, AMegabyteBesideALockstepGameDelaysNoTurnByARoundTripAndTheServerDropsNothing) {
    RelayWorld w;
    client::RoomSettings room;
    room.max_players = 2;
    ASSERT_EQ(w.a->host(room, w.now), QVC_OK);
    client::Event hosted;
    for (int i = 0; i < 2000 && !w.has_event(*w.a, client::EventType::hosted, &hosted); ++i) w.tick();
    ASSERT_FALSE(hosted.room_code.empty());
    ASSERT_EQ(w.b->join(hosted.room_code, 0, w.now), QVC_OK);
    // Until the punch window gives up on the direct path and keys are agreed through the relay.
    for (int i = 0; i < 4000; ++i) w.tick();
    ASSERT_EQ(w.a->path_to(1), client::Path::relay);
    ASSERT_EQ(w.b->path_to(0), client::Path::relay);

    bool bulk_done = false;
    const auto alone = play(w, 100, 0, bulk_done);
    ASSERT_EQ(alone.size(), 100u);
    const uint64_t worst_alone = *std::max_element(alone.begin(), alone.end());
    // Turns all along the transfer (about 21 s at the default 48 KB/s).
    const auto beside = play(w, 600, LINK_MAX_MESSAGE, bulk_done);
    EXPECT_TRUE(bulk_done) << "the megabyte arrived";
    ASSERT_GE(beside.size(), 100u);
    const uint64_t worst_beside = *std::max_element(beside.begin(), beside.end());
    const uint64_t rtt = 4 * ONE_WAY_MS;
    EXPECT_LE(worst_beside, worst_alone + rtt) << "alone " << worst_alone << " ms";
    EXPECT_EQ(w.server->counters().relay_dropped, 0u) << "the server never had to drop";
    EXPECT_GT(w.server->counters().relay_bytes, LINK_MAX_MESSAGE);
}

}  // namespace
}  // namespace quorvane::testing
