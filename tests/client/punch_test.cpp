// Punch-through with sealed probes and answers, the path, the relay fallback
// and the keys agreed through the relay, driven through the client's state
// machine with chosen times and a peer double that holds real keys.
#include <gtest/gtest.h>

#include <string>

#include "client_fixture.hpp"
#include "link_fixture.hpp"
#include "quorvane_client.h"

namespace quorvane::testing {
namespace {

using client::EventType;
using client::Path;

using Seen = std::pair<client::Outgoing, PeerDouble::Seen>;

std::vector<Seen> probes_to(const std::vector<Seen>& seen, const Endpoint& to) {
    std::vector<Seen> found;
    for (const auto& s : seen) {
        if (s.first.to == to && s.second.kind == SealedKind::probe) found.push_back(s);
    }
    return found;
}

std::vector<client::Event> only(const std::vector<client::Event>& events, EventType type) {
    std::vector<client::Event> found;
    for (const auto& e : events) {
        if (e.type == type) found.push_back(e);
    }
    return found;
}

// A member (slot 1) in room ABCDEF with keys agreed with the host (slot 0)
// and the first full probes seen.
struct Punched : ClientFixture {
    PeerDouble host{0, 1};
    uint32_t token = 0;
    size_t relayed = 0;  // RelaySends of the client so far
    Punched() {
        join_room();
        auto out = agree_keys(*this, host);
        at(now + client::PUNCH_GUARD_MS);
        for (auto& d : sent()) out.push_back(std::move(d));
        for (const auto& d : out) relayed += peek_message_type(d.bytes) == MessageType::RelaySend;
        const auto probes = probes_to(host.open_all(out), HOST_PUBLIC);
        EXPECT_FALSE(probes.empty());
        if (!probes.empty()) token = decode_probe_body(probes.back().second.body)->token;
        events();
    }
    void answer(const Endpoint& from) { c->receive(from, host.answer(token, from), now); }
};

TEST(ClientPunch, APrimerAtOnceThenSealedProbesToThePublicAndEveryPrivateEndpoint) {
    ClientFixture f;
    PeerDouble host(0, 1);
    f.c->join("ABCDEF", 0, f.now);
    f.sent();
    auto reply = ClientFixture::accepted();
    reply.host_private_endpoints = {HOST_PRIVATE, Endpoint{0x0A000002, 5000}};
    f.from_server(encode_join_reply(reply));
    auto out = f.sent();
    // At once: the hello through the relay, and a primer with a small TTL to
    // the public endpoint. Nothing can be sealed before the keys.
    ASSERT_TRUE(PeerDouble::hello_in(out, 0));
    int primers = 0;
    for (const auto& d : out) {
        if (d.to == HOST_PUBLIC) {
            ++primers;
            EXPECT_EQ(d.ttl, client::PRIMER_TTL);
        }
        EXPECT_FALSE(d.to == HOST_PRIVATE) << "no probe before the keys";
    }
    EXPECT_EQ(primers, 1);
    out = agree_keys(f, host, out);
    EXPECT_TRUE(ClientFixture::has(f.events(), EventType::peer_secure));
    // Full probes to all of them after the guard time, then every probe interval.
    f.at(f.now + client::PUNCH_GUARD_MS - 1);
    EXPECT_TRUE(probes_to(host.open_all(f.sent()), HOST_PUBLIC).empty());
    for (int round = 0; round < 3; ++round) {
        f.at(f.now + (round == 0 ? 1 : client::PROBE_INTERVAL_MS));
        const auto seen = host.open_all(f.sent());
        for (const Endpoint& to : {HOST_PUBLIC, HOST_PRIVATE, Endpoint{0x0A000002, 5000}}) {
            const auto p = probes_to(seen, to);
            ASSERT_EQ(p.size(), 1u) << round;
            EXPECT_EQ(p[0].first.ttl, 0);
            // Each probe names the endpoint it was sent to.
            EXPECT_EQ(decode_probe_body(p[0].second.body)->to, to);
        }
    }
}

TEST(ClientPunch, TheFirstEndpointToAnswerValidlyBecomesThePath) {
    Punched f;
    f.answer(HOST_PRIVATE);
    auto paths = only(f.events(), EventType::path);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].path, Path::direct);
    EXPECT_EQ(paths[0].endpoint, HOST_PRIVATE);
    f.answer(HOST_PUBLIC);  // a later answer of the same round changes nothing
    EXPECT_TRUE(only(f.events(), EventType::path).empty());
    Endpoint e;
    EXPECT_EQ(f.c->path_to(0, &e), Path::direct);
    EXPECT_EQ(e, HOST_PRIVATE);
    // Game data now goes straight there, sealed, and comes back from there.
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(f.c->send(0, 0, data, f.now), 0);
    const auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, HOST_PRIVATE);
    const auto seen = f.host.open(out[0]);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->kind, SealedKind::data);
    EXPECT_EQ(link_frames(seen->body), std::vector<std::vector<uint8_t>>({{1, 2, 3}}));
    const uint8_t nine[] = {9};
    f.c->receive(HOST_PRIVATE, f.host.sealed(SealedKind::data, link_packet(1, nine)), f.now);
    ASSERT_EQ(f.c->game_data.size(), 1u);
    EXPECT_EQ(f.c->game_data[0].path, Path::direct);
    EXPECT_EQ(f.c->game_data[0].payload, std::vector<uint8_t>{9});
}

TEST(ClientPunch, OnlyWhatThePeerSealedIsAnsweredAndOnlyAValidAnswerMakesAPath) {
    struct Case {
        const char* name;
        Endpoint from;
        int sealer;  // 0 the host, 1 the host under another room's keys, 2 a player of slot 4, 3 noise
        bool answered;
    };
    const Case cases[] = {
        {"introduced public endpoint", HOST_PUBLIC, 0, true},
        // A probe to our public endpoint comes from the host's public one:
        // from anywhere else it is a copy (its source is probed instead).
        {"introduced private endpoint", HOST_PRIVATE, 0, false},
        {"another endpoint of the real host", STRANGER, 0, false},
        {"keys of another room", HOST_PUBLIC, 1, false},
        {"slot that is not in the room", HOST_PUBLIC, 2, false},
        {"noise in the form of a probe", HOST_PUBLIC, 3, false},
    };
    for (const Case& k : cases) {
        Punched f;
        std::vector<uint8_t> probe;
        if (k.sealer == 0) probe = f.host.probe(5, ME_PUBLIC);
        if (k.sealer == 1) {
            PeerDouble other(0, 1, "", ROOM_ID + 1);
            other.session.set_peer_key(other.keys, f.host.keys.public_key());
            probe = other.probe(5, ME_PUBLIC);
        }
        if (k.sealer == 2) {
            PeerDouble other(4, 1);
            other.session.set_peer_key(other.keys, f.host.keys.public_key());
            probe = other.probe(5, ME_PUBLIC);
        }
        if (k.sealer == 3) {
            probe = f.host.probe(5, ME_PUBLIC);
            std::fill(probe.begin() + SEALED_HEADER_SIZE, probe.end(), 0x5A);
        }
        f.c->receive(k.from, probe, f.now);
        bool answered = false;
        for (const auto& [d, m] : f.host.open_all(f.sent())) {
            if (m.kind != SealedKind::answer) continue;
            answered = true;
            EXPECT_EQ(d.to, k.from);
            const auto body = decode_probe_body(m.body);
            EXPECT_EQ(body->token, 5u);
            EXPECT_EQ(body->to, ME_PUBLIC);
        }
        EXPECT_EQ(answered, k.answered) << k.name;
        // Replayed, the same probe is not answered again.
        f.c->receive(k.from, probe, f.now);
        for (const auto& [d, m] : f.host.open_all(f.sent())) EXPECT_NE(m.kind, SealedKind::answer) << k.name;
        // An answer with the wrong token, naming another endpoint, or from a
        // stranger that copied it, makes no path.
        f.c->receive(HOST_PUBLIC, f.host.answer(f.token + 1, HOST_PUBLIC), f.now);
        f.c->receive(HOST_PUBLIC, f.host.answer(f.token, HOST_PRIVATE), f.now);
        f.c->receive(STRANGER, f.host.answer(f.token, HOST_PUBLIC), f.now);
        EXPECT_EQ(f.c->path_to(0), Path::none) << k.name;
    }
}

// An on-path party copies the host's probes and delivers the copy first from
// an endpoint of its own: the copy is refused and leaves the counter to the
// real probe, which is answered; repeats are answered never.
TEST(ClientPunch, AProbeCountsOnlyFromAnEndpointItIsValidForSoACopyNeverSpoilsTheOriginal) {
    constexpr Endpoint ME_PRIVATE{0xC0A8020A, 40000};  // 192.168.2.10:40000
    enum Verdict { answered, refused, repeated };
    struct Step {
        Endpoint from;
        int probe;  // which of the host's probes (sealed in this order)
        Verdict verdict;
    };
    struct Case {
        const char* name;
        Endpoint to;  // the endpoint of ours the host sent its probes to
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a copy from elsewhere, then the real probe", ME_PUBLIC,
         {{STRANGER, 0, refused}, {HOST_PUBLIC, 0, answered}}},
        {"a copy from the LAN neighbour holding the host's private address, then the real probe", ME_PUBLIC,
         {{HOST_PRIVATE, 0, refused}, {HOST_PUBLIC, 0, answered}}},
        {"the real probe replayed, from its own endpoint and from others", ME_PUBLIC,
         {{HOST_PUBLIC, 0, answered}, {HOST_PUBLIC, 0, repeated}, {STRANGER, 0, repeated}, {HOST_PRIVATE, 0, repeated}}},
        {"copies of two probes ahead of both, the originals out of order", ME_PUBLIC,
         {{STRANGER, 0, refused}, {STRANGER, 1, refused}, {HOST_PUBLIC, 1, answered}, {HOST_PUBLIC, 0, answered}}},
        {"across the LAN: to our private endpoint from the host's private one", ME_PRIVATE,
         {{STRANGER, 0, refused}, {HOST_PRIVATE, 0, answered}, {HOST_PRIVATE, 0, repeated}}},
        {"to our private endpoint from the host's public one (a network without NAT)", ME_PRIVATE,
         {{HOST_PUBLIC, 0, answered}, {HOST_PRIVATE, 0, repeated}}},
    };
    for (const Case& k : cases) {
        Punched f;
        f.c->set_private_endpoints({ME_PRIVATE});
        const std::vector<std::vector<uint8_t>> probes = {f.host.probe(5, k.to), f.host.probe(5, k.to)};
        f.sent();
        bool stranger_probed = false;
        for (size_t i = 0; i < k.steps.size(); ++i) {
            const Step& step = k.steps[i];
            const auto before = *f.c->link_figures(0);
            f.c->receive(step.from, probes[static_cast<size_t>(step.probe)], f.now);
            const auto after = *f.c->link_figures(0);
            std::vector<Endpoint> answers, probed;
            for (const auto& [d, m] : f.host.open_all(f.sent())) {
                if (m.kind == SealedKind::answer) {
                    answers.push_back(d.to);
                    EXPECT_EQ(decode_probe_body(m.body)->to, k.to);
                }
                if (m.kind == SealedKind::probe) probed.push_back(d.to);
            }
            const std::string where = std::string(k.name) + ", step " + std::to_string(i);
            EXPECT_EQ(answers, step.verdict == answered ? std::vector<Endpoint>{step.from} : std::vector<Endpoint>{})
                << where;
            EXPECT_EQ(after.dropped_unauthenticated - before.dropped_unauthenticated, step.verdict == refused ? 1u : 0u)
                << where;
            EXPECT_EQ(after.dropped_replayed - before.dropped_replayed, step.verdict == repeated ? 1u : 0u) << where;
            // The first copy from an endpoint the host is not known at is
            // met by a probe of ours there, never by an answer.
            if (step.verdict == refused && step.from == STRANGER && !stranger_probed) {
                EXPECT_NE(std::find(probed.begin(), probed.end(), STRANGER), probed.end()) << where;
                stranger_probed = true;
            }
        }
        EXPECT_EQ(f.c->path_to(0), Path::none) << k.name << ": only an answer makes a path";
    }
}

TEST(ClientPunch, NoValidAnswerInTimeMeansTheRelayCarriesTheGame) {
    Punched f;
    const uint64_t joined = f.now - client::PUNCH_GUARD_MS;
    // Until the punch window ends game data already goes through the relay, sealed.
    const uint8_t data[] = {7, 7};
    ASSERT_EQ(f.c->send(0, 0, data, f.now), 0);
    auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, SERVER);
    EXPECT_EQ(decode_relay_send(out[0].bytes)->session, f.c->session());
    const auto seen = f.host.open(out[0]);
    ASSERT_TRUE(seen);
    EXPECT_EQ(link_frames(seen->body), std::vector<std::vector<uint8_t>>({{7, 7}}));

    while (f.now + 10 < joined + f.config.punch_window_ms) f.at(f.now + 10);
    f.at(joined + f.config.punch_window_ms - 1);
    EXPECT_TRUE(only(f.events(), EventType::path).empty());
    f.at(joined + f.config.punch_window_ms);
    const auto paths = only(f.events(), EventType::path);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].path, Path::relay);
    EXPECT_LE(f.config.punch_window_ms, 2000u);
    // No more probes after the decision.
    f.sent();
    f.at(f.now + 1000);
    EXPECT_TRUE(probes_to(f.host.open_all(f.sent()), HOST_PUBLIC).empty());

    // What the relay delivers from the host arrives through the same receive call.
    const uint8_t five[] = {5};
    const auto delivery = f.host.relayed(SealedKind::data, link_packet(1, five));
    f.from_server(delivery);
    ASSERT_EQ(f.c->game_data.size(), 1u);
    EXPECT_EQ(f.c->game_data[0].from_slot, 0);
    EXPECT_EQ(f.c->game_data[0].path, Path::relay);
    // Repeated, or delivered as another sender's, it is dropped.
    f.from_server(delivery);
    auto other = delivery;
    other[HEADER_SIZE] = 2;
    f.from_server(other);
    EXPECT_EQ(f.c->game_data.size(), 1u);
}

TEST(ClientPunch, TheRelayLimitsCountTheLibrarysOwnDatagramsAndThrottlingIsReported) {
    ClientFixture f;
    PeerDouble host(0, 1);
    f.join_room();
    // The hellos and the confirmation went through the relay at this very
    // time: the server counts them against the same budget as game data.
    size_t relayed = 0;
    for (const auto& d : agree_keys(f, host)) relayed += peek_message_type(d.bytes) == MessageType::RelaySend;
    EXPECT_GE(relayed, 2u);
    f.events();
    const std::vector<uint8_t> small(10, 1);
    size_t accepted = 0;
    int result = 0;
    while ((result = f.c->send(0, 0, small, f.now)) == 0) ++accepted;
    EXPECT_EQ(accepted + relayed, 120u) << "the server's datagram burst for a room of two";
    EXPECT_EQ(result, QVC_ERR_THROTTLED);
    auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EventType::throttled);
    EXPECT_EQ(f.c->send(0, 0, small, f.now), QVC_ERR_THROTTLED);
    EXPECT_TRUE(f.events().empty()) << "one event per throttled spell";
    f.at(f.now + 1000);
    EXPECT_EQ(f.c->send(0, 0, small, f.now), 0);

    const std::vector<uint8_t> big(f.config.relay.max_packet - SEAL_OVERHEAD + 1, 0);
    EXPECT_EQ(f.c->send(0, 0, big, f.now), QVC_ERR_TOO_LARGE);
    EXPECT_EQ(f.c->send(9, 0, small, f.now), QVC_ERR_NO_SUCH_PLAYER);
}

// The server scales a member's relay budget by the other entries of its room,
// the entry of a host that left a running game included; the client's mirror
// counts the same, once the server's list shows the entry is still there.
TEST(ClientPunch, TheRelayBudgetCountsTheEntryOfAHostThatLeftARunningGame) {
    for (const bool host_left : {false, true}) {
        ClientFixture f;
        PeerDouble host(0, 1);
        PeerDouble third(2, 1, "", ROOM_ID, 11);
        f.c->join("abc-def", 0, f.now);
        f.sent();
        auto reply = ClientFixture::accepted();
        reply.members = {MemberEntry{2, STRANGER, {}}};
        f.from_server(encode_join_reply(reply));
        agree_keys(f, third, agree_keys(f, host));
        if (host_left) {
            f.from_server(host.relayed(SealedKind::goodbye));
            ASSERT_EQ(f.c->peer_slots(), std::vector<uint8_t>{2});
        }
        // The server's list still names the host, left or not.
        f.from_server(encode_room_state(ClientFixture::listed({MemberEntry{1, ME_PUBLIC, {}}, MemberEntry{2, STRANGER, {}}})));
        // Long enough for the buckets to fill up again; the players stay alive.
        const uint64_t until = f.now + 2000;
        while (f.now < until) {
            f.at(f.now + 250);
            f.from_server(third.relayed(SealedKind::keepalive));
            if (!host_left) f.from_server(host.relayed(SealedKind::keepalive));
        }
        // A while later, before any timer runs: the buckets are full.
        f.now += 1000;
        const std::vector<uint8_t> small(10, 1);
        size_t accepted = 0;
        while (f.c->send(2, 0, small, f.now) == QVC_OK && accepted < 1000) ++accepted;
        EXPECT_EQ(accepted, 2u * f.config.relay.packets_per_s)
            << (host_left ? "host left" : "host there") << ": the server's datagram burst for three entries";
    }
}

TEST(ClientPunch, TheDirectPathIsKeptAliveAndPunchedAgainWhenItGoesQuiet) {
    Punched f;
    f.answer(HOST_PUBLIC);
    f.events();
    f.sent();
    // Nothing else to send: a sealed keep-alive every peer_keepalive_ms on the path.
    f.at(f.now + f.config.peer_keepalive_ms);
    auto seen = f.host.open_all(f.sent());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second.kind, SealedKind::keepalive);
    EXPECT_EQ(seen[0].first.to, HOST_PUBLIC);
    f.c->receive(HOST_PUBLIC, f.host.sealed(SealedKind::keepalive), f.now);
    // Then silence on the path: it is punched again and the server is asked
    // where the host is now, before the host is given up.
    bool repunched = false;
    bool refreshed = false;
    const uint64_t quiet_from = f.now;
    for (int i = 0; i < 100 && !repunched; ++i) {
        f.at(f.now + 50);
        for (const auto& d : f.sent()) {
            if (d.to == SERVER && peek_message_type(d.bytes) == MessageType::JoinRoom) refreshed = true;
        }
        for (const auto& e : f.events()) repunched = repunched || (e.type == EventType::path && e.path == Path::none);
    }
    EXPECT_TRUE(repunched);
    EXPECT_TRUE(refreshed);
    EXPECT_LT(f.now - quiet_from, f.config.peer_timeout_ms);
    EXPECT_EQ(f.c->peer_slots().size(), 1u);
}

TEST(ClientPunch, AHostGreetsAndPrimesEveryJoinerItsRoomStateNames) {
    ClientFixture f;
    f.c->host(client::RoomSettings{}, f.now);
    f.sent();
    f.from_server(encode_room_state(ClientFixture::listed()));
    EXPECT_TRUE(f.sent().empty());
    f.from_server(encode_room_state(ClientFixture::listed({MemberEntry{1, ME_PUBLIC, {}}, MemberEntry{2, STRANGER, {}}})));
    const auto out = f.sent();
    for (const auto& [slot, to] : {std::pair{uint8_t{1}, ME_PUBLIC}, std::pair{uint8_t{2}, STRANGER}}) {
        EXPECT_TRUE(PeerDouble::hello_in(out, slot)) << int(slot);
        EXPECT_TRUE(std::any_of(out.begin(), out.end(), [&](const client::Outgoing& d) {
            return d.to == to && d.ttl == client::PRIMER_TTL;
        })) << int(slot);
    }
    EXPECT_EQ(only(f.events(), EventType::player_joined).size(), 2u);
    // A member gone from the next RoomState is reported as left.
    f.from_server(encode_room_state(ClientFixture::listed({MemberEntry{1, ME_PUBLIC, {}}})));
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EventType::player_left);
    EXPECT_EQ(events[0].slot, 2);
    EXPECT_EQ(events[0].reason, QVC_LEFT_LEFT);
}

TEST(ClientPunch, ANewcomersHelloMakesAnOldMemberAskTheServerAndItIsAnsweredOnceIntroduced) {
    ClientFixture f;
    f.c->join("ABCDEF", 0, f.now);
    f.sent();
    auto reply = ClientFixture::accepted(3);
    reply.members = {MemberEntry{1, STRANGER, {}}};
    f.from_server(encode_join_reply(reply));
    const auto first = f.sent();
    EXPECT_TRUE(PeerDouble::hello_in(first, 1)) << "slot 1 learns of us only from our hello";
    // Repeated until answered.
    f.at(f.now + client::HELLO_RETRY_MS[0]);
    EXPECT_TRUE(PeerDouble::hello_in(f.sent(), 1));

    // The old member's side: a relayed hello from a slot it does not know
    // makes it repeat its join at once, and the reply introduces the newcomer.
    ClientFixture old;
    old.join_room();
    old.sent();
    PeerDouble newcomer(3, 1);
    old.from_server(newcomer.hello());
    const auto out = old.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(peek_message_type(out[0].bytes), MessageType::JoinRoom);
    auto again = ClientFixture::accepted(1);
    again.members = {MemberEntry{3, STRANGER, {}}};
    old.from_server(encode_join_reply(again));
    // The kept hello is answered at once with the old member's hello and a
    // sealed confirmation the newcomer can open.
    const auto answer = old.sent();
    ASSERT_TRUE(newcomer.take_key(answer));
    bool confirmed = false;
    for (const auto& [d, m] : newcomer.open_all(answer)) confirmed = confirmed || m.kind == SealedKind::keepalive;
    EXPECT_TRUE(confirmed);
    // So does sealed data from a slot it does not know yet.
    ClientFixture third;
    third.join_room();
    third.sent();
    PeerDouble unknown(4, 1);
    unknown.session.set_peer_key(unknown.keys, unknown.keys.public_key());
    third.from_server(unknown.relayed(SealedKind::data, link_packet(1, std::vector<uint8_t>{1})));
    const auto asked = third.sent();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(peek_message_type(asked[0].bytes), MessageType::JoinRoom);
    EXPECT_TRUE(third.c->game_data.empty());
}

}  // namespace
}  // namespace quorvane::testing
