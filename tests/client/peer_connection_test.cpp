// Two players' connections wired to each other with chosen times: the key
// exchange with lost, repeated and reordered messages, sealed punch-through,
// strangers and copiers, the timeout, the goodbye and the lost path.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "client/peer_connection.hpp"

namespace quorvane::client {
namespace {

constexpr uint64_t ROOM = 0xABCDEF0123456789ull;
constexpr Endpoint A_PUBLIC{0xCB007106, 40000};   // 203.0.113.6:40000, slot 0
constexpr Endpoint A_PRIVATE{0xC0A8010A, 40000};  // 192.168.1.10:40000
constexpr Endpoint B_PUBLIC{0xCB00710A, 40000};   // 203.0.113.10:40000, slot 1
constexpr Endpoint STRANGER{0xCB007163, 5000};    // 203.0.113.99:5000

std::array<uint8_t, KEY_SEED_SIZE> seed(uint8_t v) {
    std::array<uint8_t, KEY_SEED_SIZE> s{};
    s.fill(v);
    return s;
}

struct Delivered {
    bool relay;
    Endpoint from;
    std::vector<uint8_t> bytes;
};

// A (slot 0) and B (slot 1). `deliver` moves what each side sent to the
// other: relayed datagrams always reach the slot (unless `relay_filter`
// drops them), direct ones only when addressed to the other's public
// endpoint (and `direct_filter` lets them through). Everything sent to any
// other endpoint is kept in `elsewhere`.
struct Wire {
    PeerTiming timing;
    RoomKeys a_keys{seed(1)}, b_keys{seed(2)};
    std::optional<PeerConnection> a, b;
    uint64_t now = 10000;
    std::function<bool(bool from_a, const PeerSend&)> relay_filter = [](bool, const PeerSend&) { return true; };
    std::function<bool(bool from_a, const PeerSend&)> direct_filter = [](bool, const PeerSend&) { return true; };
    std::vector<std::pair<bool, PeerSend>> elsewhere;  // (from a, datagram)
    std::vector<std::vector<uint8_t>> a_data, b_data;   // what each received
    std::vector<PeerNote> a_notes, b_notes;
    std::vector<Delivered> to_a_log, to_b_log;

    explicit Wire(std::string password = "", bool introduce = true) {
        a.emplace(a_keys, ROOM, 0, 1, password, timing, now);
        b.emplace(b_keys, ROOM, 1, 0, password, timing, now);
        if (introduce) {
            a->introduce(B_PUBLIC, {}, false, now);
            b->introduce(A_PUBLIC, {A_PRIVATE}, true, now);
        }
    }
    void give(PeerConnection& to, bool to_a, const Delivered& d) {
        (to_a ? to_a_log : to_b_log).push_back(d);
        if (const auto h = decode_hello(d.bytes)) {
            if (d.relay) to.on_hello(*h, now);
            return;
        }
        if (const auto body = to.on_sealed(d.bytes, d.relay, d.from, now)) {
            (to_a ? a_data : b_data).emplace_back(body->begin(), body->end());
        }
    }
    // One hop: what is queued now crosses, nothing sent in answer does.
    void hop() {
        std::vector<std::pair<bool, PeerSend>> sent;
        for (auto& s : a->out) sent.emplace_back(true, std::move(s));
        for (auto& s : b->out) sent.emplace_back(false, std::move(s));
        a->out.clear();
        b->out.clear();
        for (auto& [from_a, s] : sent) {
            PeerConnection& to = from_a ? *b : *a;
            const Endpoint to_endpoint = from_a ? B_PUBLIC : A_PUBLIC;
            if (s.relay) {
                if (relay_filter(from_a, s)) give(to, !from_a, {true, {}, s.bytes});
            } else if (s.to == to_endpoint && s.ttl == 0) {
                if (direct_filter(from_a, s)) give(to, !from_a, {false, from_a ? A_PUBLIC : B_PUBLIC, s.bytes});
            } else {
                elsewhere.emplace_back(from_a, std::move(s));
            }
        }
        collect();
    }
    void collect() {
        a_notes.insert(a_notes.end(), a->notes.begin(), a->notes.end());
        b_notes.insert(b_notes.end(), b->notes.begin(), b->notes.end());
        a->notes.clear();
        b->notes.clear();
    }
    // Runs both sides in steps of `step` ms, one hop per step.
    void run(uint64_t ms, uint64_t step = 10, bool relay_usable = true) {
        const uint64_t end = now + ms;
        while (now < end) {
            now += step;
            a->poll(now, relay_usable);
            b->poll(now, relay_usable);
            hop();
        }
    }
    static int count(const std::vector<PeerNote>& notes, PeerNote n) {
        return static_cast<int>(std::count(notes.begin(), notes.end(), n));
    }
};

bool is_hello(const PeerSend& s) { return decode_hello(s.bytes).has_value(); }

TEST(PeerConnection, KeysAgreedInOneRelayRoundTripThenDirectAtThePublicEndpoints) {
    Wire w("open sesame");
    ASSERT_EQ(std::count_if(w.a->out.begin(), w.a->out.end(), [](const PeerSend& s) { return s.relay && is_hello(s); }), 1);
    const std::vector<uint8_t> early = {1, 2, 3};
    EXPECT_TRUE(w.b->send_data(early, w.now)) << "held until the keys are agreed";
    w.hop();  // hellos cross; each answers with a sealed keep-alive and the held data
    EXPECT_TRUE(w.a->session().has_keys() && w.b->session().has_keys());
    EXPECT_FALSE(w.a->secure() || w.b->secure());
    w.hop();
    EXPECT_TRUE(w.a->secure() && w.b->secure());
    EXPECT_EQ(Wire::count(w.a_notes, PeerNote::secure), 1);
    EXPECT_EQ(Wire::count(w.b_notes, PeerNote::secure), 1);
    ASSERT_EQ(w.a_data.size(), 1u);
    EXPECT_EQ(w.a_data[0], early);
    w.run(300);
    EXPECT_EQ(w.a->path(), PeerPath::direct);
    EXPECT_EQ(w.a->direct(), B_PUBLIC);
    EXPECT_EQ(w.b->path(), PeerPath::direct);
    EXPECT_EQ(w.b->direct(), A_PUBLIC);
    // Once confirmed, nobody says hello any more; keep-alives hold the path.
    const size_t seen = w.to_a_log.size();
    w.run(3000);
    EXPECT_TRUE(std::none_of(w.to_a_log.begin() + static_cast<long>(seen), w.to_a_log.end(),
                             [](const Delivered& d) { return decode_hello(d.bytes).has_value(); }));
    EXPECT_GE(w.to_a_log.size() - seen, 3u);
    EXPECT_EQ(w.a->path(), PeerPath::direct);
    EXPECT_EQ(w.a->session().dropped_unauthenticated() + w.b->session().dropped_unauthenticated(), 0u);
}

TEST(PeerConnection, TheExchangeSurvivesLostRepeatedAndReorderedMessages) {
    struct Case {
        const char* name;
        int drop_first_from_a;  // relayed datagrams of A lost before any passes
        int drop_first_from_b;
        bool duplicate;         // every relayed datagram arrives twice
        bool reorder;           // each hop's relayed datagrams arrive last first
    };
    const Case cases[] = {
        {"A's first hello lost", 1, 0, false, false},
        {"B's first hello and confirmation lost", 0, 2, false, false},
        {"everything lost for a while", 6, 6, false, false},
        {"everything twice", 0, 0, true, false},
        {"reordered", 0, 0, false, true},
        {"lost, twice and reordered", 2, 3, true, true},
    };
    for (const Case& c : cases) {
        Wire w;
        // Direct datagrams are all lost, so the keys come through the relay alone.
        w.direct_filter = [](bool, const PeerSend&) { return false; };
        int lost_a = c.drop_first_from_a, lost_b = c.drop_first_from_b;
        w.relay_filter = [&](bool from_a, const PeerSend&) {
            int& left = from_a ? lost_a : lost_b;
            if (left > 0) {
                --left;
                return false;
            }
            return true;
        };
        if (c.duplicate || c.reorder) {
            auto base = w.relay_filter;
            w.relay_filter = [&, base](bool from_a, const PeerSend& s) {
                if (!base(from_a, s)) return false;
                PeerConnection& to = from_a ? *w.b : *w.a;
                // Delivered here, by hand, to change the order or the count.
                std::vector<Delivered> copies(c.duplicate ? 2 : 1, Delivered{true, {}, s.bytes});
                for (const auto& d : copies) w.give(to, !from_a, d);
                return false;
            };
        }
        if (c.reorder) {
            // Reverse each side's queue before it crosses.
            auto run_reordered = [&](uint64_t ms) {
                const uint64_t end = w.now + ms;
                while (w.now < end) {
                    w.now += 10;
                    w.a->poll(w.now, true);
                    w.b->poll(w.now, true);
                    std::reverse(w.a->out.begin(), w.a->out.end());
                    std::reverse(w.b->out.begin(), w.b->out.end());
                    w.hop();
                }
            };
            run_reordered(6000);
        } else {
            w.run(6000);
        }
        EXPECT_TRUE(w.a->secure() && w.b->secure()) << c.name;
        EXPECT_EQ(Wire::count(w.a_notes, PeerNote::secure), 1) << c.name;
        EXPECT_EQ(Wire::count(w.b_notes, PeerNote::secure), 1) << c.name;
        EXPECT_EQ(w.a->path(), PeerPath::relay) << c.name;
        EXPECT_FALSE(w.a->gone() || w.b->gone()) << c.name;
        // Data flows both ways once secure, each packet once.
        w.a_data.clear();
        ASSERT_TRUE(w.b->send_data(std::vector<uint8_t>{9}, w.now));
        w.run(10);
        EXPECT_EQ(w.a_data.size(), 1u) << c.name << ": once, also when the relay repeats it";
    }
}

TEST(PeerConnection, AStrangerAtTheIntroducedPrivateAddressNeverBecomesThePath) {
    Wire w;
    w.run(60);
    ASSERT_TRUE(w.b->secure());
    // B's probes to A_PRIVATE reach a stranger on B's own LAN. It answers each
    // with everything it has: the probe itself reflected, the probe with its
    // header turned round, a copy of one of A's sealed datagrams, and noise.
    std::vector<uint8_t> from_a_copy;
    for (const auto& d : w.to_b_log) {
        if (!d.relay && peek_peer(d.bytes) == PeerForm::sealed) from_a_copy = d.bytes;
    }
    uint64_t forged = 0;
    for (int round = 0; round < 40; ++round) {
        w.run(10);
        for (const auto& [from_a, s] : w.elsewhere) {
            if (from_a || !(s.to == A_PRIVATE)) continue;
            auto turned = s.bytes;
            std::swap(turned[5], turned[6]);
            std::vector<uint8_t> noise(s.bytes.size(), 0x42);
            std::copy(s.bytes.begin(), s.bytes.begin() + SEALED_HEADER_SIZE, noise.begin());
            noise[5] = 0;
            noise[6] = 1;
            for (const std::vector<uint8_t>* bytes : {&s.bytes, static_cast<const std::vector<uint8_t>*>(&turned), static_cast<const std::vector<uint8_t>*>(&noise), static_cast<const std::vector<uint8_t>*>(&from_a_copy)}) {
                if (bytes->empty()) continue;
                EXPECT_FALSE(w.b->on_sealed(*bytes, false, A_PRIVATE, w.now));
                ++forged;
            }
        }
        w.elsewhere.clear();
    }
    w.collect();
    EXPECT_EQ(w.b->path(), PeerPath::direct);
    EXPECT_EQ(w.b->direct(), A_PUBLIC);
    const auto& s = w.b->session();
    EXPECT_EQ(s.dropped_unauthenticated() + s.dropped_replayed() + s.malformed(), forged);
    EXPECT_TRUE(w.b_data.empty());
}

TEST(PeerConnection, AnAnswerCopiedToAnotherEndpointDoesNotMoveThePath) {
    Wire w;
    // A's probes and answers are copied by an on-path router, which sends the
    // copy from its own endpoint ahead of the original.
    w.direct_filter = [&](bool from_a, const PeerSend& s) {
        if (from_a) {
            std::vector<uint8_t> copy = s.bytes;
            EXPECT_FALSE(w.b->on_sealed(copy, false, STRANGER, w.now));
        }
        return true;
    };
    w.run(400);
    w.collect();
    EXPECT_EQ(w.b->path(), PeerPath::direct);
    EXPECT_EQ(w.b->direct(), A_PUBLIC) << "only the endpoint the answer names";
    EXPECT_EQ(w.a->path(), PeerPath::direct) << "B answered A's own probes";
    // Every copy was refused without using up its original's counter; the
    // copies are authentic, so the stranger is probed, never taken or answered.
    EXPECT_GT(w.b->session().dropped_unauthenticated(), 0u);
    EXPECT_EQ(w.b->session().dropped_replayed(), 0u);
    EXPECT_TRUE(std::any_of(w.elsewhere.begin(), w.elsewhere.end(),
                            [](const auto& e) { return !e.first && e.second.to == STRANGER; }));
    PeerSession spy(ROOM, 0, 1, "");
    ASSERT_TRUE(spy.set_peer_key(w.a_keys, w.b_keys.public_key()));
    std::vector<uint8_t> scratch(2000);
    for (const auto& [from_a, s] : w.elsewhere) {
        if (from_a || !(s.to == STRANGER)) continue;
        const auto m = spy.open(s.bytes, scratch);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->kind, SealedKind::probe);
    }
}

TEST(PeerConnection, GoodbyeIsSeenAtOnceSilenceAfterTheTimeout) {
    {
        Wire w;
        w.run(400);
        w.a->say_goodbye(w.now);
        EXPECT_TRUE(w.a->gone());
        w.hop();
        EXPECT_TRUE(w.b->gone());
        EXPECT_EQ(Wire::count(w.b_notes, PeerNote::left), 1);
        EXPECT_EQ(Wire::count(w.b_notes, PeerNote::timed_out), 0);
    }
    {
        // A falls silent on a direct path: B reports it once the timeout has passed.
        Wire w;
        w.run(400);
        ASSERT_EQ(w.b->path(), PeerPath::direct);
        w.direct_filter = [](bool from_a, const PeerSend&) { return !from_a; };
        w.relay_filter = [](bool from_a, const PeerSend&) { return !from_a; };
        const uint64_t silent_from = w.now;
        while (!w.b->gone() && w.now < silent_from + 20000) w.run(10);
        EXPECT_EQ(Wire::count(w.b_notes, PeerNote::timed_out), 1);
        EXPECT_GT(w.now, silent_from + w.timing.peer_timeout_ms - w.timing.peer_keepalive_ms);
        EXPECT_LE(w.now, silent_from + w.timing.peer_timeout_ms + w.timing.peer_keepalive_ms);
        // Meanwhile the lost direct path was punched again and a refresh asked for.
        EXPECT_GE(Wire::count(w.b_notes, PeerNote::refresh), 1);
    }
}

TEST(PeerConnection, SilenceThroughTheRelayIsTheServersUntilTheServerAnswers) {
    Wire w;
    w.direct_filter = [](bool, const PeerSend&) { return false; };
    w.run(2000);
    ASSERT_EQ(w.b->path(), PeerPath::relay);
    w.relay_filter = [](bool, const PeerSend&) { return false; };  // the server is gone
    w.run(20000, 10, false);
    EXPECT_FALSE(w.b->gone());
    EXPECT_EQ(Wire::count(w.b_notes, PeerNote::check_server), 1);
    // The server answers again but nothing of A's comes through it: A is gone.
    w.run(20, 10, true);
    EXPECT_TRUE(w.b->gone());
    EXPECT_EQ(Wire::count(w.b_notes, PeerNote::timed_out), 1);
}

TEST(PeerConnection, DirectDataFromThePeerBringsTheOtherSideOffTheRelay) {
    Wire w;
    // During the punch window A's answers are lost: A, whose probes B
    // answered, goes direct; B ends on the relay.
    PeerSession spy(ROOM, 1, 0, "");
    ASSERT_TRUE(spy.set_peer_key(w.b_keys, w.a_keys.public_key()));
    std::vector<uint8_t> scratch(2000);
    const uint64_t window_end = w.now + 2000;
    w.direct_filter = [&](bool from_a, const PeerSend& s) {
        if (!from_a || w.now >= window_end) return true;
        const auto m = spy.open(s.bytes, scratch);
        return !(m && m->kind == SealedKind::answer);
    };
    w.run(2500);
    ASSERT_EQ(w.a->path(), PeerPath::direct);
    ASSERT_EQ(w.b->path(), PeerPath::relay);
    // A's next datagram reaches B straight from A's endpoint: B probes it and moves.
    w.a->send_data(std::vector<uint8_t>{7}, w.now);
    w.run(30);
    EXPECT_EQ(w.b->path(), PeerPath::direct);
    EXPECT_EQ(w.b->direct(), A_PUBLIC);
    ASSERT_EQ(w.b_data.size(), 1u);
}

TEST(PeerConnection, AHelloWithAnotherKeyOrForAnotherRoomChangesNothing) {
    Wire w;
    w.run(100);
    ASSERT_TRUE(w.b->secure());
    RoomKeys other(seed(9));
    PeerHello h;
    h.from_slot = 0;
    h.to_slot = 1;
    h.room_id = ROOM;
    h.public_key = other.public_key();
    w.b->on_hello(h, w.now);
    h.room_id = ROOM + 1;
    w.b->on_hello(h, w.now);
    EXPECT_EQ(w.b->session().peer_key(), w.a_keys.public_key());
    w.a_data.clear();
    w.b->send_data(std::vector<uint8_t>{5}, w.now);
    w.hop();
    EXPECT_EQ(w.a_data.size(), 1u);
}

}  // namespace
}  // namespace quorvane::client
