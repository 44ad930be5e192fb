// PeerLink on a wire the test controls: what each channel delivers under
// loss, repeats, reordering and mangling; redundancy and retransmission;
// fragments, hostile ones included; the window, back-pressure, the relay
// budget and the figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>

#include "client/link.hpp"
#include "client/link_simulator.hpp"
#include "link_fixture.hpp"

namespace quorvane::testing {
namespace {

using client::LinkConfig;
using client::LinkResult;
using client::PeerLink;

struct Pattern {
    const char* name;
    std::function<Fate(uint64_t)> fate;
};

const std::vector<Pattern>& patterns() {
    static const std::vector<Pattern> p = {
        {"clean", [](uint64_t) { return Fate::deliver; }},
        {"every third lost", [](uint64_t n) { return n % 3 == 1 ? Fate::lose : Fate::deliver; }},
        {"bursts of four lost", [](uint64_t n) { return n % 20 >= 5 && n % 20 < 9 ? Fate::lose : Fate::deliver; }},
        {"the first ten lost", [](uint64_t n) { return n < 10 ? Fate::lose : Fate::deliver; }},
        {"every packet twice", [](uint64_t) { return Fate::repeat; }},
        {"every fifth held back", [](uint64_t n) { return n % 5 == 2 ? Fate::hold : Fate::deliver; }},
        {"every fourth mangled", [](uint64_t n) { return n % 4 == 3 ? Fate::mangle : Fate::deliver; }},
        {"half lost, the rest twice",
         [](uint64_t n) { return (n * 2654435761u) % 100 < 50 ? Fate::lose : Fate::repeat; }},
    };
    return p;
}

std::vector<uint32_t> numbers(const std::vector<client::LinkMessage>& ms, uint8_t channel) {
    std::vector<uint32_t> out;
    for (const auto& m : ms) {
        EXPECT_EQ(m.channel, channel);
        out.push_back(number_of(m.data));
    }
    return out;
}

// Sixty messages from a, one every 10 ms; b only acknowledges.
TEST(PeerLink, EachChannelDeliversExactlyWhatItPromisesUnderEveryPattern) {
    constexpr uint32_t COUNT = 60;
    for (const Pattern& pattern : patterns()) {
        for (uint8_t channel : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
            SCOPED_TRACE(std::string(pattern.name) + ", channel " + std::to_string(channel));
            LinkPair p;
            p.fate_ab = pattern.fate;
            std::vector<uint64_t> arrival;  // when each message's one packet arrives; 0: never
            for (uint32_t n = 0; n < COUNT; ++n) {
                ASSERT_EQ(p.a.queue(channel, numbered(n), p.now), LinkResult::ok);
                p.run(10);
            }
            p.run(3000);
            const auto got = numbers(LinkPair::take(p.b), channel);
            if (channel == 1) {
                std::vector<uint32_t> all(COUNT);
                std::iota(all.begin(), all.end(), 0);
                EXPECT_EQ(got, all);
                EXPECT_EQ(p.a.stats(p.now).bytes_queued, 0u);
                continue;
            }
            // Unreliable and sequenced messages go once each, in a's n-th
            // packet: what arrives follows from the fates alone.
            std::vector<std::pair<uint64_t, uint32_t>> arrivals;
            uint64_t mangled = 0;
            for (uint32_t n = 0; n < COUNT; ++n) {
                const Fate f = pattern.fate(n);
                if (f == Fate::mangle) ++mangled;
                if (f == Fate::lose || f == Fate::mangle) continue;
                arrivals.push_back({10 * n + (f == Fate::hold ? p.hold_ms : 0), n});
            }
            std::sort(arrivals.begin(), arrivals.end());
            std::vector<uint32_t> expected;
            for (const auto& [t, n] : arrivals) {
                if (channel == 2 && !expected.empty() && n < expected.back()) continue;  // older than one delivered
                expected.push_back(n);
            }
            EXPECT_EQ(got, expected);
            EXPECT_EQ(p.b.stats(p.now).malformed, mangled);
        }
    }
}

// Both players send a turn every 50 ms over a 60 ms round trip; one of a's
// turn packets is lost. The next packet a sends carries the turn again, so
// it arrives long before any retransmission timer could fire.
TEST(PeerLink, OneLostTurnCostsNoRoundTrip) {
    for (int lost_turns : {1, 2}) {
        SCOPED_TRACE(lost_turns);
        LinkPair p;
        const uint64_t start = p.now;
        const uint64_t lose_from = start + 50 * 10;
        p.fate_ab = [&](uint64_t) {
            return p.now >= lose_from && p.now < lose_from + 50 * lost_turns ? Fate::lose : Fate::deliver;
        };
        std::vector<uint64_t> sent_at, got_at;
        for (uint32_t turn = 0; turn < 40; ++turn) {
            sent_at.push_back(p.now);
            ASSERT_EQ(p.a.queue(1, numbered(turn), p.now), LinkResult::ok);
            ASSERT_EQ(p.b.queue(1, numbered(turn), p.now), LinkResult::ok);
            for (int ms = 0; ms < 50; ++ms) {
                p.tick();
                for (const auto& m : LinkPair::take(p.b)) {
                    ASSERT_EQ(number_of(m.data), got_at.size()) << "out of order";
                    got_at.push_back(p.now);
                }
                LinkPair::take(p.a);
            }
        }
        ASSERT_EQ(got_at.size(), 40u);
        for (size_t t = 0; t < 40; ++t) {
            // A lost turn waits only for a's next packet (the 5 ms
            // acknowledgement that rides with a copy, or the next turn).
            EXPECT_LE(got_at[t] - sent_at[t], p.one_way_ms + 50 * lost_turns + 2) << "turn " << t;
        }
        EXPECT_EQ(p.a.stats(p.now).retransmitted, 0u) << "redundancy, not retransmission, repairs it";
    }
}

std::vector<uint8_t> big(size_t size, uint8_t salt) {
    std::vector<uint8_t> m(size);
    for (size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>((i * 7 + salt) ^ (i >> 10));
    return m;
}

TEST(PeerLink, LargeMessagesArriveWholeAndInOrderThroughLossAndRepeats) {
    const size_t one_frame = PeerLink().max_unreliable();
    const std::vector<size_t> sizes = {LINK_MAX_MESSAGE, 0, one_frame, one_frame + 1, 70000, 3};
    const std::vector<Pattern> wild = {
        {"one in ten lost", [](uint64_t n) { return (n * 2654435761u) % 10 == 3 ? Fate::lose : Fate::deliver; }},
        {"repeats and holds",
         [](uint64_t n) { return n % 7 == 0 ? Fate::repeat : n % 5 == 0 ? Fate::hold : Fate::deliver; }},
    };
    for (const Pattern& pattern : wild) {
        SCOPED_TRACE(pattern.name);
        LinkPair p;
        p.fate_ab = pattern.fate;
        p.fate_ba = pattern.fate;
        for (size_t i = 0; i < sizes.size(); ++i) {
            ASSERT_EQ(p.a.queue(3, big(sizes[i], uint8_t(i)), p.now), LinkResult::ok) << i;
        }
        // Beside them on another reliable channel, a large one too.
        ASSERT_EQ(p.a.queue(5, big(200000, 99), p.now), LinkResult::ok);
        std::vector<client::LinkMessage> got;
        ASSERT_TRUE(p.run_until(
            [&] {
                for (auto& m : LinkPair::take(p.b)) got.push_back(std::move(m));
                return got.size() == sizes.size() + 1;
            },
            60000));
        p.run(1000);  // the last acknowledgements
        size_t next = 0;
        for (const auto& m : got) {
            if (m.channel == 5) {
                EXPECT_TRUE(m.data == big(200000, 99));
                continue;
            }
            ASSERT_EQ(m.channel, 3);
            EXPECT_EQ(m.data.size(), sizes[next]);
            EXPECT_TRUE(m.data == big(sizes[next], uint8_t(next))) << "message " << next;
            ++next;
        }
        const auto s = p.b.stats(p.now);
        EXPECT_EQ(s.over_bound, 0u) << "an honest sender stays inside what the receiver may hold";
        EXPECT_EQ(s.held_bytes, 0u);
        EXPECT_EQ(p.a.stats(p.now).bytes_queued, 0u);
    }
}

// Packets built by hand, as a hostile peer would send them.
struct Forger {
    PeerLink target;
    uint32_t number = 1;
    void send(const std::vector<LinkFrame>& frames) {
        std::vector<uint8_t> buf;
        LinkWriter w(buf, 70000);
        LinkHeader h;
        h.number = number++;
        w.header(h);
        for (const auto& f : frames) ASSERT_TRUE(w.frame(f));
        target.on_packet(std::span(buf.data(), w.size()), 1000);
    }
    static LinkFrame piece(uint8_t channel, uint32_t seq, uint32_t total, uint16_t index,
                                   const std::vector<uint8_t>& data, uint16_t piece_size = 1000) {
        LinkFrame f;
        f.channel = channel;
        f.kind = ChannelKind::reliable;
        f.fragment = true;
        f.seq = seq;
        f.total = total;
        f.index = index;
        f.piece_size = piece_size;
        f.data = data;
        return f;
    }
};

TEST(PeerLink, HostileFragmentsNeverCorruptNorOutgrowTheBound) {
    const std::vector<uint8_t> ones(1000, 1), twos(1000, 2), tail(500, 3);
    {
        SCOPED_TRACE("a piece repeated with other bytes, then a piece of another shape");
        Forger f;
        f.send({Forger::piece(1, 0, 1500, 0, ones)});
        f.send({Forger::piece(1, 0, 1500, 0, twos)});                  // the first copy stays
        f.send({Forger::piece(1, 0, 2500, 1, twos)});                  // another total: refused
        f.send({Forger::piece(1, 0, 1500, 1, tail, 1000)});
        ASSERT_EQ(f.target.delivered.size(), 1u);
        std::vector<uint8_t> expected = ones;
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_TRUE(f.target.delivered.front().data == expected);
        EXPECT_EQ(f.target.stats(1000).malformed, 1u);
        f.send({Forger::piece(1, 0, 1500, 1, tail, 1000)});            // delivered already: nothing more
        EXPECT_EQ(f.target.delivered.size(), 1u);
        EXPECT_EQ(f.target.stats(1000).held_bytes, 0u);
    }
    {
        SCOPED_TRACE("first pieces of many 1 MiB messages that never complete");
        Forger f;
        const uint64_t bound = f.target.config().receive_bound;
        std::vector<uint8_t> first(1000, 7);
        for (uint32_t seq = 1; seq <= 40; ++seq) {
            f.send({Forger::piece(4, seq, LINK_MAX_MESSAGE, 0, first)});
            EXPECT_LE(f.target.stats(1000).held_bytes, bound);
        }
        const auto s = f.target.stats(1000);
        EXPECT_GE(s.held_bytes, bound - LINK_MAX_MESSAGE - 64) << "up to the bound, then no further";
        EXPECT_EQ(s.over_bound, 40u - s.held_bytes / (LINK_MAX_MESSAGE + 64));
        // Far ahead of anything delivered: refused whatever its size.
        LinkFrame tiny;
        tiny.channel = 6;
        tiny.kind = ChannelKind::reliable;
        tiny.seq = 1u << 21;
        f.send({tiny});
        EXPECT_EQ(f.target.stats(1000).over_bound, s.over_bound + 1);
        // A frame of the wrong kind for its channel is refused too.
        LinkFrame wrong;
        wrong.channel = 1;
        wrong.kind = ChannelKind::unreliable;
        f.send({wrong});
        EXPECT_EQ(f.target.stats(1000).malformed, 1u);
        EXPECT_TRUE(f.target.delivered.empty());
    }
}

TEST(PeerLink, TurnsOvertakeABulkTransfer) {
    LinkPair p;
    ASSERT_EQ(p.a.queue(client::LINK_BULK_CHANNEL, big(LINK_MAX_MESSAGE, 1), p.now), LinkResult::ok);
    std::vector<uint64_t> queued_at;
    uint64_t worst = 0;
    bool bulk_done = false;
    for (uint32_t turn = 0; turn < 60; ++turn) {
        queued_at.push_back(p.now);
        ASSERT_EQ(p.a.queue(1, numbered(turn), p.now), LinkResult::ok);
        for (int ms = 0; ms < 50; ++ms) {
            p.tick();
            for (const auto& m : LinkPair::take(p.b)) {
                if (m.channel == client::LINK_BULK_CHANNEL) {
                    bulk_done = true;
                    continue;
                }
                worst = std::max(worst, p.now - queued_at[number_of(m.data)]);
            }
        }
    }
    EXPECT_TRUE(bulk_done);
    EXPECT_LE(worst, p.one_way_ms + 2) << "a turn waited behind the bulk channel";
}

TEST(PeerLink, TheWindowShrinksAtABottleneckAndTheTransferStillCompletes) {
    LinkPair p;
    p.one_way_ms = 20;
    p.bottleneck_bytes_per_ms = 100;  // 100 KB/s
    p.bottleneck_queue = 30000;       // 300 ms of queue
    ASSERT_EQ(p.a.queue(client::LINK_BULK_CHANNEL, big(LINK_MAX_MESSAGE, 2), p.now), LinkResult::ok);
    const uint64_t start = p.now;
    ASSERT_TRUE(p.run_until([&] { return !p.b.delivered.empty(); }, 60000));
    const auto s = p.a.stats(p.now);
    // Without a window the sender would pour the whole megabyte into a
    // 30 KB queue and lose most of it.
    EXPECT_LT(double(p.bottleneck_drops), 0.05 * double(s.packets_sent)) << p.bottleneck_drops << " of " << s.packets_sent;
    EXPECT_LT(s.window_bytes, 16u * p.a.config().max_packet * 4) << "the window never came down";
    // and it is not starved either: at least half the bottleneck's rate.
    EXPECT_LT(p.now - start, 2 * LINK_MAX_MESSAGE / 100) << "ms";
}

TEST(PeerLink, BackPressureAndLimits) {
    LinkConfig config;
    config.send_queue_bytes = 64 * 1024;
    PeerLink link(config);
    const std::vector<uint8_t> k(1000, 1);
    size_t bulk = 0;
    while (link.queue(client::LINK_BULK_CHANNEL, k, 0) == LinkResult::ok) ++bulk;
    EXPECT_EQ(bulk, (48 * 1024) / (1000 + 64)) << "bulk stops at three quarters of the queue";
    EXPECT_EQ(link.queue(client::LINK_BULK_CHANNEL, k, 0), LinkResult::queue_full);
    size_t turns = 0;
    while (link.queue(1, k, 0) == LinkResult::ok) ++turns;
    EXPECT_EQ(turns, (64 * 1024) / (1000 + 64) - bulk) << "the game's channels keep the last quarter";
    EXPECT_EQ(link.stats(0).bytes_queued, (bulk + turns) * 1000);

    PeerLink fresh;
    struct Case {
        const char* name;
        uint8_t channel;
        size_t size;
        LinkResult result;
    };
    const Case cases[] = {
        {"no channel 8", 8, 1, LinkResult::bad_channel},
        {"unreliable: one packet", 0, fresh.max_unreliable(), LinkResult::ok},
        {"unreliable: a byte more", 0, fresh.max_unreliable() + 1, LinkResult::too_large},
        {"sequenced: a byte more", 2, fresh.max_unreliable() + 1, LinkResult::too_large},
        {"reliable: 1 MiB", 4, LINK_MAX_MESSAGE, LinkResult::ok},
        {"reliable: a byte more", 4, LINK_MAX_MESSAGE + 1, LinkResult::too_large},
        {"empty", 1, 0, LinkResult::ok},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fresh.queue(c.channel, std::vector<uint8_t>(c.size, 5), 0), c.result) << c.name;
    }

    // Acknowledged messages make room again.
    LinkPair p(config);
    while (p.a.queue(client::LINK_BULK_CHANNEL, k, p.now) == LinkResult::ok) {
    }
    p.run(500);
    EXPECT_EQ(p.a.queue(client::LINK_BULK_CHANNEL, k, p.now), LinkResult::ok);
}

// Three links share the sender's one relay budget, as the server keeps it.
TEST(PeerLink, OnTheRelayNoPacketGoesThatTheServerWouldDrop) {
    client::RelayShare share;
    share.limits = {4, 8, 20, 16384};  // 4 KB/s, 8 KB burst, 20 datagrams/s per other member
    share.others = 3;
    std::vector<PeerLink> links(3), peers(3);
    for (auto& l : links) l.set_relay(&share);
    // A flood of turns on every link and bulk on the first.
    ASSERT_EQ(links[0].queue(client::LINK_BULK_CHANNEL, big(100000, 1), 0), LinkResult::ok);
    client::RelayBudget server;  // what the server's buckets do with the same datagrams
    std::vector<uint8_t> buf(2000);
    uint64_t sent = 0, refused = 0, bytes = 0;
    bool news = false;
    for (uint64_t now = 0; now < 5000; ++now) {
        for (size_t i = 0; i < 3; ++i) {
            PeerLink& l = links[i];
            if (now % 10 == 0) {
                ASSERT_EQ(l.queue(1, numbered(uint32_t(now)), now), LinkResult::ok);
            }
            for (size_t n; (n = l.next_packet(now, buf)) > 0;) {
                ++sent;
                bytes += n + l.config().packet_overhead + IP_UDP_HEADER_BYTES;
                if (!server.take(share.limits, n + l.config().packet_overhead, share.others, now)) ++refused;
                peers[i].on_packet(std::span(buf.data(), n), now);
            }
            // The peers' acknowledgements come back at once (they pay their own budgets).
            for (size_t n; (n = peers[i].next_packet(now, buf)) > 0;) l.on_packet(std::span(buf.data(), n), now);
            peers[i].delivered.clear();
            news = l.take_throttle_news() || news;
        }
    }
    EXPECT_EQ(refused, 0u);
    EXPECT_TRUE(news) << "the game hears that it sends faster than the relay allows";
    // It uses the budget rather than leaving it idle: one of the two buckets,
    // its burst plus five seconds of refill, is nearly spent.
    const double packets_allowed = 3 * (20 + 5 * 20);
    const double bytes_allowed = 3 * (8 * 1024 + 5 * 4 * 1024);
    EXPECT_GT(std::max(double(sent) / packets_allowed, double(bytes) / bytes_allowed), 0.9)
        << sent << " packets, " << bytes << " bytes";
    EXPECT_GT(links[1].stats(4999).throttled, 0u);
}

// The client's loop sleeps until the link's next wake-up. On the relay path
// a transfer that the game's reserve of the budget holds back must still
// name the time it may go, or it waits for news that never comes.
TEST(PeerLink, OnTheRelayATransferHeldForTheGamesReserveStillWakes) {
    LinkPair p;
    p.one_way_ms = 10;
    client::RelayShare share;
    p.a.set_relay(&share);
    ASSERT_EQ(p.a.queue(0, numbered(0, 4), p.now), LinkResult::ok);
    ASSERT_EQ(p.a.queue(1, numbered(1, 13244), p.now), LinkResult::ok);
    ASSERT_EQ(p.a.queue(client::LINK_BULK_CHANNEL, numbered(2, 58922), p.now), LinkResult::ok);
    std::vector<uint32_t> got;
    for (int step = 0; step < 20000 && got.size() < 3; ++step) {
        p.tick();
        for (const auto& m : LinkPair::take(p.b)) got.push_back(number_of(m.data));
        uint64_t next = std::min(p.a.next_wakeup(p.now), p.b.next_wakeup(p.now));
        if (!p.wire.empty()) next = std::min(next, p.wire.begin()->first);
        ASSERT_TRUE(got.size() == 3 || next != UINT64_MAX)
            << "data queued and nothing to wake for at " << p.now << " ms, " << got.size() << " delivered";
        p.now = std::max(p.now, next);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(PeerLink, FiguresFollowThePath) {
    LinkPair p;
    p.fate_ab = [](uint64_t n) { return n % 10 == 4 ? Fate::lose : Fate::deliver; };
    for (uint32_t turn = 0; turn < 100; ++turn) {
        ASSERT_EQ(p.a.queue(1, numbered(turn), p.now), LinkResult::ok);
        ASSERT_EQ(p.b.queue(1, numbered(turn), p.now), LinkResult::ok);
        p.run(50);
        LinkPair::take(p.a);
        LinkPair::take(p.b);
    }
    p.run(100);  // the last acknowledgements
    const auto a = p.a.stats(p.now), b = p.b.stats(p.now);
    EXPECT_NEAR(a.rtt_ms, 60, 6);
    EXPECT_NEAR(b.rtt_ms, 60, 6);
    EXPECT_LE(a.rtt_var_ms, 6u);
    EXPECT_LE(a.jitter_ms, 6u);
    EXPECT_NEAR(a.loss_out_permille, 100, 40);
    EXPECT_NEAR(b.loss_in_permille, 100, 40);
    EXPECT_LE(b.loss_out_permille, 10u);
    EXPECT_LE(a.loss_in_permille, 10u);
    // Roughly a 100-byte turn and some acknowledgements, 20 times a second.
    EXPECT_GT(a.bytes_out_per_s, 20u * 100);
    EXPECT_LT(a.bytes_out_per_s, 20u * 1200);
    EXPECT_GT(b.bytes_in_per_s, 0u);
    EXPECT_EQ(a.bytes_queued, 0u);
}

// The outgoing loss figure against what the simulated network really dropped
// of a's packets that carry frames (acknowledgement-only packets are not
// tracked). Both directions lose alike, so acknowledgements are lost too: on
// sparse traffic a lost acknowledgement ends in a timeout, and a timeout is
// no evidence that the packet was lost.
TEST(PeerLink, TheLossFigureIsWhatTheNetworkDropped) {
    struct Case {
        const char* name;
        uint64_t every_ms;  // a queues one turn this often; b sends only when `both`
        bool both;
    };
    const Case cases[] = {
        {"sparse, one side", 250, false},
        {"sparse, both sides", 200, true},
        {"dense, both sides", 20, true},
    };
    for (const Case& c : cases) {
        for (uint32_t loss : {0u, 100u, 200u}) {
            SCOPED_TRACE(std::string(c.name) + ", loss " + std::to_string(loss));
            client::SimulatorSettings s;
            s.loss_permille = loss;
            s.latency_ms = 30;
            s.seed = 7 + loss;
            client::NetworkSimulator ab(s);
            s.seed = 1007 + loss;
            client::NetworkSimulator ba(s);
            PeerLink a{LinkConfig{}}, b{LinkConfig{}};
            std::vector<uint8_t> buf(a.config().max_packet);
            const size_t ack_only = LINK_HEADER_SIZE + LINK_ACK_SIZE;
            uint64_t framed_sent = 0, framed_arrived = 0;
            std::deque<uint64_t> recent;  // when a's packets with frames went, over the figure's reach
            double figure_sum = 0, weights = 0;
            const uint64_t start = 1000, end = start + 400'000;
            for (uint64_t now = start; now < end;) {
                client::SimDatagram d;
                while (ab.pop(now, d)) {
                    if (d.bytes.size() > ack_only) ++framed_arrived;
                    b.on_packet(d.bytes, now);
                }
                while (ba.pop(now, d)) a.on_packet(d.bytes, now);
                if ((now - start) % c.every_ms == 0) {
                    ASSERT_EQ(a.queue(1, numbered(uint32_t(now)), now), LinkResult::ok);
                    if (c.both) {
                        ASSERT_EQ(b.queue(1, numbered(uint32_t(now)), now), LinkResult::ok);
                    }
                }
                for (auto [from, sim] : {std::pair{&a, &ab}, std::pair{&b, &ba}}) {
                    if (from->next_wakeup(now) > now) continue;
                    for (size_t n; (n = from->next_packet(now, buf)) > 0;) {
                        if (from == &a && n > ack_only) {
                            ++framed_sent;
                            recent.push_back(now);
                        }
                        sim->push({{}, std::vector<uint8_t>(buf.begin(), buf.begin() + long(n))}, now);
                    }
                }
                a.delivered.clear();
                b.delivered.clear();
                // The figure covers the last second or two: sample it once a
                // second, each sample weighed by the packets it speaks of, so
                // that the mean is the share of all packets (a second of many
                // retransmissions holds more of them).
                while (!recent.empty() && recent.front() + 1500 <= now) recent.pop_front();
                if ((now - start) % 1000 == 999 && now > start + 5000) {
                    figure_sum += double(a.stats(now).loss_out_permille) * double(recent.size());
                    weights += double(recent.size());
                }
                // Nothing happens between these times: go from one to the next.
                const uint64_t t = now - start;
                const uint64_t next = std::min({ab.next_due(), ba.next_due(), a.next_wakeup(now), b.next_wakeup(now),
                                                start + (t / c.every_ms + 1) * c.every_ms,
                                                start + (t + 1) / 1000 * 1000 + 999});
                now = std::max(now + 1, next);
            }
            const double dropped = 1000.0 * double(framed_sent - framed_arrived) / double(framed_sent);
            const double figure = figure_sum / weights;
            EXPECT_NEAR(dropped, loss, 25);  // the simulator does what it was told
            EXPECT_NEAR(figure, dropped, 5) << framed_sent << " packets with frames";
        }
    }
}

}  // namespace
}  // namespace quorvane::testing
