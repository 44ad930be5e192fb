// A total blackout of a few seconds, then the link back, with a game sending
// 30 unreliable (or sequenced) messages a second each way, alone or beside
// reliable turns and a transfer. After a long loss the window is full of
// packets sent into the dead link until the timer gives them up; a message
// that waited for it would arrive seconds old.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "client/link.hpp"
#include "link_fixture.hpp"

namespace quorvane::testing {
namespace {

using client::LinkResult;

struct Scenario {
    const char* name;
    uint8_t channel;  // 0 unreliable, 2 sequenced
    size_t size;      // of each of those messages
    bool turns;       // reliable turns, 20 a second each way
    bool bulk;        // a megabyte on the bulk channel from a
    uint64_t blackout_ms;
};

TEST(PeerLinkBlackout, UnreliableMessagesAreNeverDeliveredStaleAndFreshOnesFlowSoonAfter) {
    const Scenario scenarios[] = {
        {"small ones alone", 0, 100, false, false, 4000},
        {"large ones alone", 0, 1000, false, false, 2000},
        {"large ones alone", 0, 1000, false, false, 4000},
        {"beside turns", 0, 100, true, false, 4000},
        {"sequenced beside turns", 2, 100, true, false, 3000},
        {"beside turns and a transfer", 0, 100, true, true, 4000},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(std::string(sc.name) + ", blackout " + std::to_string(sc.blackout_ms) + " ms");
        LinkPair p;
        const uint64_t t0 = p.now + 5000, t1 = t0 + sc.blackout_ms;
        p.fate_ab = [&](uint64_t) { return p.now >= t0 && p.now < t1 ? Fate::lose : Fate::deliver; };
        p.fate_ba = p.fate_ab;
        if (sc.bulk) {
            ASSERT_EQ(p.a.queue(client::LINK_BULK_CHANNEL, std::vector<uint8_t>(1 << 20, 7), p.now), LinkResult::ok);
        }
        std::vector<uint64_t> queued_at;
        uint64_t oldest_after = 0, first_fresh = 0, delivered = 0;
        uint64_t dead_bytes_from = 0;  // a's bytes sent until a second into the blackout
        uint64_t dead_window = 0;      // a's window at the end of the blackout
        uint64_t dead_bytes = 0;       // and its bytes sent from a second in until then
        std::vector<uint32_t> turns_got;
        uint64_t next_message = p.now, next_turn = p.now;
        uint32_t turn = 0;
        while (p.now < t1 + 5000) {
            if (p.now >= next_message) {
                queued_at.push_back(p.now);
                ASSERT_EQ(p.a.queue(sc.channel, numbered(uint32_t(queued_at.size() - 1), sc.size), p.now), LinkResult::ok);
                ASSERT_EQ(p.b.queue(sc.channel, numbered(0, sc.size), p.now), LinkResult::ok);
                next_message += 33;
            }
            if (sc.turns && p.now >= next_turn) {
                ASSERT_EQ(p.a.queue(1, numbered(turn), p.now), LinkResult::ok);
                ASSERT_EQ(p.b.queue(1, numbered(turn), p.now), LinkResult::ok);
                ++turn;
                next_turn += 50;
            }
            if (p.now == t0 + 1000) dead_bytes_from = p.bytes_ab;
            if (p.now + 1 == t1) {
                dead_window = p.a.stats(p.now).window_bytes;
                dead_bytes = p.bytes_ab - dead_bytes_from;
            }
            p.tick();
            for (const auto& m : LinkPair::take(p.b)) {
                if (m.channel == 1) turns_got.push_back(number_of(m.data));
                if (m.channel != sc.channel) continue;
                ++delivered;
                const uint64_t age = p.now - queued_at[number_of(m.data)];
                if (p.now < t1) continue;
                oldest_after = std::max(oldest_after, age);
                if (!first_fresh && age <= p.one_way_ms + 5) first_fresh = p.now;
            }
            LinkPair::take(p.a);
        }
        const auto s = p.a.stats(p.now);
        // Whatever arrives after the blackout left within a few milliseconds
        // of its queueing: none waited for the window.
        EXPECT_LE(oldest_after, p.one_way_ms + 10) << "a message waited behind the window";
        // Fresh messages flow within a second and a round trip of the link's return.
        ASSERT_GT(first_fresh, 0u);
        EXPECT_LE(first_fresh - t1, 1000 + 2 * p.one_way_ms + 10);
        // Every message was sent or counted as dropped; nothing waits in the queue.
        EXPECT_LE(delivered + s.unreliable_dropped, queued_at.size());
        EXPECT_GE(delivered + s.unreliable_dropped + sc.blackout_ms / 33 + 2, queued_at.size());
        if (!sc.turns && !sc.bulk) {
            EXPECT_EQ(s.bytes_queued, 0u);
        }
        // The window still bounds what goes into the dead link: from a second
        // in, at most a window (with the allowance of eight packets for small
        // game messages) per try, and a try at most every second.
        const uint64_t tries = (sc.blackout_ms - 1000) / 1000 + 1;
        const uint64_t per_try = dead_window + 8 * p.a.config().max_packet;
        EXPECT_LE(dead_bytes, tries * per_try) << "window " << dead_window;
        // The turns that waited for the window arrive all the same, in order.
        std::vector<uint32_t> all(turn);
        std::iota(all.begin(), all.end(), 0u);
        EXPECT_EQ(turns_got, all);
    }
}

}  // namespace
}  // namespace quorvane::testing
