// The dispatch: header and source checks, the client table, the control rate
// limit, decode failures, the server-wide reply budget and the shared helpers.

#include <gtest/gtest.h>

#include <map>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/messages.hpp"
#include "core/server.hpp"
#include "server_fixture.hpp"

namespace quorvane::testing {
namespace {

// These tests build datagrams with the message encoders or as raw headers, pass them through
// ServerFixture to Server::handle_datagram, and compare the replies, counters, client table and
// rooms with exact expected values. A server-driven test builds its own fixture, so no state
// passes between tests, and time moves by the fixture's `now` alone. Settings are changed first
// and make() is called afterwards, because make() is what builds a server from them. A bare header
// of type 10 serves as the cheap probe: it gets no reply, yet it creates a client record and
// spends one control token. The TokenBucket and some ServerState tests use their class directly,
// without datagrams.
std::vector<uint8_t> header(uint8_t type, uint8_t version = 1) { return {0x51, 0x56, 0x4E, 0x52, type, version}; }

// Carries game version 7, the same as join_of, while the fixture's host_message and join_message
// both carry 1. Pair lobby with join_of, or the room and the join will state different versions.
HostRoom lobby(uint64_t session) {
    HostRoom m;
    m.session = session;
    m.game_version = 7;
    m.flags = RoomFlags::public_ | RoomFlags::open;
    m.max_players = 4;
    m.title = "t";
    m.map = "m";
    return m;
}

// Adds no endpoints to the message. The case with five endpoints further down relies on this: with
// an empty list, the last encoded byte is the list's count.
JoinRoom join_of(uint64_t session, const std::string& code) {
    JoinRoom m;
    m.session = session;
    m.game_version = 7;
    m.join_code = code;
    return m;
}

// The clock is updated before the header is checked, so even an empty datagram sets first_seen_ms
// and latest_ms. The client record and the control token come after that check and must stay
// untouched here.
TEST(Dispatch, HeaderFailuresTouchOnlyTheClock) {
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {0x51, 0x56, 0x4E, 0x52, 11},       // 5 bytes
        {0x51, 0x56, 0x4E, 0x53, 11, 1},    // wrong magic
        header(11, 2),                      // version 2
        header(11, 0),                      // version 0
        header(0),                          // type 0
        header(13),                         // type 13
        header(255),                        // type 255
    };
    for (const auto& bytes : bad) {
        ServerFixture f;
        // Differs from the fixture's starting 1000, so the 5000 expected below can come from this
        // datagram alone.
        f.now = 5000;
        EXPECT_TRUE(f.send(ep(10, 0, 0, 1, 1000), bytes).empty());
        EXPECT_TRUE(f.server->clients().empty());
        EXPECT_EQ(f.server->clients().idle_count(), 0u);
        EXPECT_EQ(f.server->counters().rate_limited, 0u);
        EXPECT_TRUE(f.server->has_first_seen());
        EXPECT_EQ(f.server->first_seen_ms(), 5000u);
        EXPECT_EQ(f.server->latest_ms(), 5000u);
    }
}

TEST(Dispatch, SourcesThatNameNoSinglePeerAreDroppedBeforeAnyRecord) {
    const struct {
        const char* name;
        Endpoint from;
        bool answered;
    } cases[] = {
        {"port 0", ep(10, 0, 0, 1, 0), false},
        {"address 0", ep(0, 0, 0, 0, 1000), false},
        {"limited broadcast", ep(255, 255, 255, 255, 1000), false},
        {"first multicast group", ep(224, 0, 0, 1, 1000), false},
        {"multicast, lowest", ep(224, 0, 0, 0, 1000), false},
        {"multicast, highest", ep(239, 255, 255, 255, 1000), false},
        {"just below multicast", ep(223, 255, 255, 255, 1000), true},
        {"just above multicast", ep(240, 0, 0, 0, 1000), true},
        {"a subnet's broadcast address is not known here", ep(10, 0, 0, 255, 1000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerFixture f;
        // A status request and a hosting attempt: neither may create anything.
        EXPECT_EQ(f.send(c.from, encode_status_request()).size(), c.answered ? 1u : 0u);
        EXPECT_EQ(f.send(c.from, encode_host_room(lobby(5))).size(), c.answered ? 1u : 0u);
        // In the answered cases two datagrams have arrived by now, yet one record is expected,
        // since the second request finds the record the first one made.
        EXPECT_EQ(f.server->clients().size(), c.answered ? 1u : 0u);
        EXPECT_EQ(f.server->rooms().size(), c.answered ? 1u : 0u);
        // A dropped source is not counted as rate limited either, so the drop leaves no mark in
        // this counter.
        EXPECT_EQ(f.server->counters().rate_limited, 0u);
    }
}

// first_seen_ms means the time of the first arrival, not the smallest time: after 9000 and then
// 4000 it is still 9000. latest_ms is a running maximum.
TEST(Dispatch, ClockBookkeepingKeepsFirstAndLargest) {
    ServerFixture f;
    f.now = 9000;
    f.send(ep(10, 0, 0, 1, 1), header(10));
    f.now = 4000;  // an earlier time never lowers latest_ms
    f.send(ep(10, 0, 0, 1, 1), header(10));
    EXPECT_EQ(f.server->first_seen_ms(), 9000u);
    EXPECT_EQ(f.server->latest_ms(), 9000u);
}

// One phase of a control-bucket scenario: wait `advance_ms`, then send `count`
// datagrams within one millisecond.
struct Burst {
    uint64_t advance_ms;
    int count;
};
// `accepted` is the total over all phases, not the number for the last one.
struct ControlCase {
    int32_t per_s;
    int32_t burst;
    std::vector<Burst> phases;
    int accepted;
};

// Refill is per_s x elapsed ms / 1000, capped at the burst. In the case {1, 1} the first datagram
// takes the token and the second is refused; 999 ms later there is 0.999 of a token, so the third
// is refused; 2 ms more make a whole token, so the fourth passes, 2 in all. This also shows that a
// refusal does not throw away the part refilled so far. In the case {1000, 5} each millisecond
// adds one token: 5 + 1 + 1 + 1 of the last 2 gives 8.
TEST(Dispatch, ControlBucketBurstRefillAndCount) {
    const std::vector<ControlCase> cases = {
        {20, 60, {{0, 61}}, 60},
        {20, 60, {{0, 61}, {50, 2}}, 61},              // 20 x 50 / 1000 = one token
        {20, 60, {{0, 60}, {49, 1}}, 60},              // 0.98 of a token is not enough
        {20, 60, {{0, 60}, {3000, 61}}, 120},          // refilled to the burst
        {20, 60, {{0, 60}, {100000, 61}}, 120},        // and never beyond it
        {1, 1, {{0, 2}, {999, 1}, {2, 1}}, 2},
        {1000, 5, {{0, 5}, {1, 1}, {1, 1}, {1, 2}}, 8},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const ControlCase& c = cases[i];
        ServerFixture f;
        f.settings.control_per_s = c.per_s;
        f.settings.control_burst = c.burst;
        f.make();
        int sent = 0;
        for (const Burst& phase : c.phases) {
            f.advance(phase.advance_ms);
            for (int n = 0; n < phase.count; ++n) {
                // Two ports of one address share the address's bucket.
                f.send(ep(10, 0, 0, 1, static_cast<uint16_t>(1000 + sent % 2)), header(10));
                ++sent;
            }
        }
        // Type 10 is never answered, so acceptance cannot be read from replies. It is worked out
        // as the datagrams sent minus those refused.
        EXPECT_EQ(sent - static_cast<int>(f.server->counters().rate_limited), c.accepted);
        // Client records are kept by address without the port, so both source ports end up in one
        // record.
        EXPECT_EQ(f.server->clients().size(), 1u);
    }
}

TEST(Dispatch, EachAddressHasItsOwnControlBucket) {
    ServerFixture f;
    f.settings.control_burst = 1;
    f.make();
    f.send(ep(10, 0, 0, 1, 1000), header(10));
    f.send(ep(10, 0, 0, 2, 1000), header(10));
    EXPECT_EQ(f.server->counters().rate_limited, 0u);
    // Another port of the first address, at the same millisecond, finds that address's single
    // token already spent.
    f.send(ep(10, 0, 0, 1, 2000), header(10));
    EXPECT_EQ(f.server->counters().rate_limited, 1u);
}

// The record is refreshed before the token is asked for. Otherwise an address sending above its
// limit would look idle and could be removed while still active.
TEST(Dispatch, RateLimitedDatagramStillRefreshesItsClient) {
    ServerFixture f;
    f.settings.control_burst = 1;
    f.make();
    const Endpoint a = ep(10, 0, 0, 1, 1000);
    f.send(a, header(10));
    // control_per_s keeps its default here. The refusal below needs that rate to stay under 100
    // per second, because at 100 the 10 ms would refill a whole token.
    f.advance(10);
    EXPECT_TRUE(f.send(a, encode_status_request()).empty());
    EXPECT_EQ(f.server->counters().rate_limited, 1u);
    EXPECT_EQ(f.server->clients().at(a.address).last_seen_ms, f.now);
    ASSERT_EQ(f.server->clients().idle_count(), 1u);
    // The idle order must move along with last_seen_ms. With a single record, its oldest time has
    // to be the new one, not the time of the first datagram.
    EXPECT_EQ(f.server->clients().oldest_idle_ms(), f.now);
}

// The token is taken before the message is decoded. With a burst of 2, the two broken messages use
// up both tokens and the intact third datagram is refused.
TEST(Dispatch, MalformedMessagesAreDroppedButTheTokenIsSpent) {
    ServerFixture f;
    f.settings.control_burst = 2;
    f.make();
    const Endpoint a = ep(10, 0, 0, 1, 1000);
    std::vector<uint8_t> leave = encode_leave_room(5);
    // A complete LeaveRoom is 14 bytes: the 6-byte header and the 8-byte session.
    leave.pop_back();  // 13 bytes: the session is cut short
    EXPECT_TRUE(f.send(a, leave).empty());
    std::vector<uint8_t> host = encode_host_room(lobby(5));
    host.resize(29);
    EXPECT_TRUE(f.send(a, host).empty());
    EXPECT_TRUE(f.server->rooms().empty());
    EXPECT_EQ(f.server->counters().rate_limited, 0u);
    f.send(a, header(10));
    EXPECT_EQ(f.server->counters().rate_limited, 1u);
}

// The counts of malformed datagrams by type: type number -> count, zeros left out.
std::map<int, uint64_t> malformed_counts(const Server& s) {
    std::map<int, uint64_t> out;
    // The counter array is indexed by message type, so an entry such as {5, 1} in the expected
    // maps means one malformed LeaveRoom.
    for (size_t t = 0; t < s.counters().malformed.size(); ++t) {
        if (s.counters().malformed[t] != 0) out[static_cast<int>(t)] = s.counters().malformed[t];
    }
    return out;
}

TEST(Dispatch, MalformedMessagesAreCountedByTypeAndNothingElseIs) {
    const Endpoint host = ep(10, 0, 0, 1, 1000);
    const Endpoint guest = ep(10, 0, 0, 2, 1000);
    const Endpoint stranger = ep(10, 0, 0, 3, 1000);
    // Takes its bytes by value, so the caller's message is left as it was. `size` must be below
    // the encoded length, since resize would otherwise pad with zeros instead of cutting.
    const auto cut = [](std::vector<uint8_t> bytes, size_t size) {
        bytes.resize(size);
        return bytes;
    };
    std::vector<uint8_t> five_endpoints = encode_join_room(join_of(33, "ABCDEF"));
    // The count now claims five endpoints while no endpoint bytes follow it.
    five_endpoints.back() = 5;  // the count of the endpoint list, the last byte
    std::vector<uint8_t> status_with_tail = encode_status_request();
    status_with_tail.push_back(0);
    const std::vector<uint8_t> payload = {1, 2, 3};

    const struct {
        const char* name;
        Endpoint from;
        std::vector<uint8_t> bytes;
        std::map<int, uint64_t> malformed;
    } cases[] = {
        {"HostRoom cut in its title", stranger, cut(encode_host_room(lobby(33)), 31), {{1, 1}}},
        {"JoinRoom with five endpoints", stranger, five_endpoints, {{3, 1}}},
        {"a member's LeaveRoom of 13 bytes", guest, cut(encode_leave_room(22), 13), {{5, 1}}},
        {"ListRooms of 11 bytes", stranger, cut(encode_list_rooms(0), 11), {{6, 1}}},
        {"a member's RelaySend of 14 bytes", guest, cut(encode_relay_send(22, 0, payload), 14), {{8, 1}}},
        {"a stranger's RelaySend of 14 bytes", stranger, cut(encode_relay_send(22, 0, payload), 14), {{8, 1}}},
        // Dropped or answered, but not malformed.
        {"a member's RelaySend with a wrong session", guest, encode_relay_send(99, 0, payload), {}},
        {"a LeaveRoom with a wrong session", guest, encode_leave_room(99), {}},
        {"another protocol's datagram", stranger, {0x51, 0x56, 0x4E, 0x53, 5, 1, 0, 0}, {}},
        {"a RoomState sent to the server", stranger, header(2), {}},
        {"the unassigned type 10", stranger, header(10), {}},
        {"a StatusRequest with a byte after the header", stranger, status_with_tail, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerFixture f;
        // Each case starts from a room with two players, host session 11 and guest session 22.
        // That gives the table its meaning: 22 is the guest's right session, 99 is wrong, and the
        // stranger belongs to no room.
        const auto state = f.host(host, lobby(11));
        ASSERT_TRUE(state && state->status == ReplyCode::ok);
        ASSERT_TRUE(f.join(guest, join_of(22, state->room_code)));
        const auto out = f.send(c.from, c.bytes);
        // Silence is required of the malformed cases alone. Among the others, the StatusRequest
        // with an extra byte does get an answer.
        if (!c.malformed.empty()) {
            EXPECT_TRUE(out.empty());
        }
        EXPECT_EQ(malformed_counts(*f.server), c.malformed);
        // This also covers the LeaveRoom with a wrong session, which must not remove the guest,
        // and the stranger's broken HostRoom and JoinRoom, which must not add a player.
        EXPECT_EQ(f.server->rooms().players(), 2u);  // a malformed LeaveRoom leaves nobody
        // relay_dropped stays at zero for the broken RelaySends and for the one with a wrong
        // session, so that counter cannot be used to find them.
        EXPECT_EQ(f.server->counters().relay_dropped, 0u);
        EXPECT_EQ(bookkeeping_fault(*f.server), "");
    }
}

// The limit is checked before decoding, so one datagram never raises both counters. The first cut
// ListRooms takes the only token and counts under type 6; the second, at the same millisecond, is
// refused undecoded.
TEST(Dispatch, AMalformedMessageOverTheControlLimitIsCountedAsRateLimitedOnly) {
    ServerFixture f;
    f.settings.control_burst = 1;
    f.settings.control_per_s = 1;
    f.make();
    std::vector<uint8_t> list = encode_list_rooms(0);
    list.pop_back();
    const Endpoint a = ep(10, 0, 0, 1, 1000);
    f.send(a, list);
    f.send(a, list);
    EXPECT_EQ(malformed_counts(*f.server), (std::map<int, uint64_t>{{6, 1}}));
    EXPECT_EQ(f.server->counters().rate_limited, 1u);
}

// A sender outside any room is charged like any control message, so the second packet is refused.
// Neither packet counts in relay_dropped.
TEST(Dispatch, RelaySendFromANonMemberCostsAControlToken) {
    ServerFixture f;
    f.settings.control_burst = 1;
    f.make();
    const Endpoint a = ep(10, 0, 0, 1, 1000);
    const std::vector<uint8_t> payload = {1, 2, 3};
    EXPECT_TRUE(f.send(a, encode_relay_send(9, 1, payload)).empty());
    EXPECT_EQ(f.server->counters().rate_limited, 0u);
    f.send(a, encode_relay_send(9, 1, payload));
    EXPECT_EQ(f.server->counters().rate_limited, 1u);
    EXPECT_EQ(f.server->counters().relay_dropped, 0u);
}

// The guest's bucket holds 2 tokens and its JoinRoom takes one. Twenty relayed packets at the same
// millisecond must take none, which leaves exactly one for the probes at the end. The host's
// HostRoom is charged to another address and does not matter here.
TEST(Dispatch, RelaySendFromAMemberCostsNoControlToken) {
    ServerFixture f;
    f.settings.control_burst = 2;
    f.settings.control_per_s = 1;
    f.make();
    const Endpoint host = ep(10, 0, 0, 1, 1000);
    const Endpoint guest = ep(10, 0, 0, 2, 1000);
    const auto state = f.host(host, lobby(11));
    ASSERT_TRUE(state && state->status == ReplyCode::ok);
    const auto reply = f.join(guest, join_of(22, state->room_code));
    ASSERT_TRUE(reply && reply->result == ReplyCode::ok);
    const std::vector<uint8_t> payload = {4, 5};
    // Twenty is far above the burst of 2, so charging even some of these packets would show up as
    // refusals.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(f.send(guest, encode_relay_send(22, 0, payload)).size(), 1u);
    }
    EXPECT_EQ(f.server->counters().rate_limited, 0u);
    EXPECT_EQ(f.server->counters().relay_packets, 20u);
    // The guest's second token is still there; the third datagram is refused.
    f.send(guest, header(10));
    EXPECT_EQ(f.server->counters().rate_limited, 0u);
    f.send(guest, header(10));
    EXPECT_EQ(f.server->counters().rate_limited, 1u);
}

TEST(Dispatch, StatusRequestWithTrailingBytesIsAnswered) {
    ServerFixture f;
    std::vector<uint8_t> request = encode_status_request();
    request.insert(request.end(), {1, 2, 3, 4});
    const Endpoint a = ep(10, 0, 0, 1, 1000);
    const auto out = f.send(a, request);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, a);
    // The expected text is produced after the reply was sent, for the same `now`. The two match
    // only as long as answering a status request does not itself change the text.
    EXPECT_EQ(decode_status_reply(out[0].bytes)->text, f.server->status_text(f.now));
}

TEST(Dispatch, IgnoredTypesAnswerNothing) {
    ServerFixture f;
    for (uint8_t type : {2, 4, 7, 9, 10, 12}) {
        EXPECT_TRUE(f.send(ep(10, 0, 0, 1, 1000), header(type)).empty()) << int(type);
    }
    // The types are ignored only after the client lookup, so these datagrams still leave a record
    // for their address.
    EXPECT_EQ(f.server->clients().size(), 1u);
}

// The arguments of take are cost, tokens per second, burst and time in ms. At 1000 per second one
// millisecond gives one token, so going from 100 to 102 yields exactly the 2.0 asked for. A take
// that costs the whole balance is granted, and a refused one leaves the balance as it is.
TEST(TokenBucket, StartsFullRefillsAndGrantsAnExactCost) {
    TokenBucket b;
    EXPECT_TRUE(b.take(3.0, 1000.0, 3.0, 100));  // starts at the burst
    EXPECT_DOUBLE_EQ(b.tokens, 0.0);
    EXPECT_FALSE(b.take(1.0, 1000.0, 3.0, 100));
    EXPECT_DOUBLE_EQ(b.tokens, 0.0);
    EXPECT_TRUE(b.take(2.0, 1000.0, 3.0, 102));
    EXPECT_EQ(b.last_ms, 102u);
}

TEST(TokenBucket, AnEarlierTimeNeitherRefillsNorMovesBack) {
    TokenBucket b;
    ASSERT_TRUE(b.take(5.0, 1000.0, 5.0, 1000));
    EXPECT_FALSE(b.take(1.0, 1000.0, 5.0, 400));
    EXPECT_EQ(b.last_ms, 1000u);
    EXPECT_DOUBLE_EQ(b.tokens, 0.0);
    // Guards against last_ms having slipped back to 400: the bucket would then see 600 ms of
    // refill here and grant the token.
    EXPECT_FALSE(b.take(1.0, 1000.0, 5.0, 1000));
    EXPECT_TRUE(b.take(1.0, 1000.0, 5.0, 1001));
    EXPECT_EQ(b.last_ms, 1001u);
}

TEST(ServerState, ASeedGivesTheMersenneTwisterSequenceAndZeroTheKernelsGenerator) {
    Settings s;
    // Copies of each server's generator, as it stands before its first draw.
    RandomSource a = Server(s, 42).rng();
    RandomSource b = Server(s, 42).rng();
    RandomSource c = Server(s, 43).rng();
    std::mt19937_64 reference(42);
    for (int i = 0; i < 1000; ++i) {
        const uint64_t value = a();
        ASSERT_EQ(value, reference());
        ASSERT_EQ(value, b());
    }
    // `a` and `b` are 1000 draws in by now, so a fresh copy for seed 42 is made to compare its
    // first value with the first value of seed 43.
    EXPECT_NE(RandomSource(Server(s, 42).rng())(), c());
    EXPECT_TRUE(a.seeded());

    // Seed 0: values from getrandom, not from any Mersenne Twister seed the
    // old clock-and-device rule could have picked; two servers never agree.
    RandomSource d = Server(s, 0).rng();
    RandomSource e = Server(s, 0).rng();
    EXPECT_FALSE(d.seeded());
    std::set<uint64_t> seen;
    for (int i = 0; i < 1000; ++i) {  // past several refills of the pool
        seen.insert(d());
        seen.insert(e());
    }
    // Two generators with 1000 draws each must give 2000 different values. For random 64-bit
    // values the chance of a repeat is around one in ten million million, so a failure points to
    // repeated pool contents rather than bad luck.
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(d.draws(), 1000u);
}

// The address is appended only when an endpoint is passed and log_ips is on, and the port is left
// out. The second call passes no endpoint, so its line is the same under both settings.
TEST(ServerState, LogEventShowsTheAddressOnlyWithLogIps) {
    for (bool log_ips : {false, true}) {
        ServerFixture f;
        f.settings.log_ips = log_ips;
        f.make();
        const Endpoint a = ep(192, 168, 1, 5, 47200);
        f.server->log_event("room ABCDEF opened", &a);
        f.server->log_event("room ABCDEF closed");
        // make() does not clear `log`, so this size also shows that creating the two servers wrote
        // no lines.
        ASSERT_EQ(f.log.size(), 2u);
        EXPECT_EQ(f.log[0], log_ips ? "room ABCDEF opened [192.168.1.5]" : "room ABCDEF opened");
        EXPECT_EQ(f.log[1], "room ABCDEF closed");
    }
    Server quiet(Settings{}, 1);
    quiet.log_event("nothing to write to");  // an empty sink discards
}

TEST(ServerState, WallSecondsComeFromTheCallersClockOnly) {
    ServerFixture f;
    // The fixture's clock callback returns its `wall` member at the moment of the call, so wall
    // time and the monotonic `now` are set independently.
    EXPECT_EQ(f.server->wall_seconds(), FIXTURE_WALL_S);
    // The core reads no clock of its own: without one from its caller it is at the epoch.
    Server plain(Settings{}, 1);
    EXPECT_EQ(plain.wall_seconds(), 0);
}

// Lookup needs address and port to match: port 1001 on the host's own address finds nothing.
// `found` is read only before the LeaveRoom, because closing the room ends what it refers to.
TEST(ServerState, FindMemberFindsOnlyAttachedEndpoints) {
    ServerFixture f;
    const Endpoint host = ep(10, 0, 0, 1, 1000);
    const auto state = f.host(host, lobby(11));
    ASSERT_TRUE(state);
    MemberLookup found = f.server->find_member(host);
    ASSERT_TRUE(found);
    EXPECT_EQ(found.room->room_code, state->room_code);
    EXPECT_EQ(found.member->slot, 0);
    EXPECT_FALSE(f.server->find_member(ep(10, 0, 0, 1, 1001)));
    f.send(host, encode_leave_room(11));  // the lobby closes with its host
    EXPECT_FALSE(f.server->find_member(host));
    EXPECT_FALSE(f.server->rooms().member_ref(host));
}

// ---- the client table ----

// The per-address counts are the room table's to keep: they follow the rooms
// as hosts and members come and go, and take a record out of the idle order
// and back.
TEST(ClientTable, CountsMoveAClientOutOfAndBackIntoTheIdleOrder) {
    ServerFixture f;
    const Endpoint host = ep(10, 0, 0, 1, 1000);
    const Endpoint guest = ep(10, 0, 0, 1, 1001);  // the same address
    const uint32_t addr = host.address;
    // Reads the tables anew on each call. The idle state is taken twice, from the record's own
    // flag and from the order looked up by address and last_seen_ms, so a mismatch between the two
    // is caught.
    const auto counts = [&] {
        const Client& c = f.server->clients().at(addr);
        return std::tuple(c.memberships, c.hosted_rooms, c.in_idle_order,
                          f.server->clients().in_idle_order(addr, c.last_seen_ms), f.server->clients().idle_count());
    };
    f.send(host, encode_status_request());
    EXPECT_EQ(counts(), std::tuple(0, 0, true, true, size_t{1}));
    const auto state = f.host(host, lobby(11));
    ASSERT_TRUE(state);
    EXPECT_EQ(counts(), std::tuple(1, 1, false, false, size_t{0}));
    ASSERT_TRUE(f.join(guest, join_of(22, state->room_code)));
    // Host and guest share an address, so their memberships add up in one record: 2 memberships,
    // but 1 hosted room.
    EXPECT_EQ(counts(), std::tuple(2, 1, false, false, size_t{0}));
    EXPECT_EQ(bookkeeping_fault(*f.server), "");
    f.send(guest, encode_leave_room(22));
    EXPECT_EQ(counts(), std::tuple(1, 1, false, false, size_t{0})) << "still hosts a room";
    f.send(host, encode_leave_room(11));  // the lobby closes with its host
    EXPECT_EQ(counts(), std::tuple(0, 0, true, true, size_t{1}));
    EXPECT_EQ(bookkeeping_fault(*f.server), "");
}

TEST(ClientTable, AtItsBoundTheIdleRecordSeenLongestAgoGoesFirst) {
    ServerFixture f;
    const Endpoint host = ep(10, 0, 0, 1, 1000);
    ASSERT_TRUE(f.host(host, lobby(11)));
    const Endpoint early = ep(10, 0, 0, 2, 1000);  // idle, but seen again later
    const Endpoint stale = ep(10, 0, 0, 3, 1000);  // idle and never seen again
    f.send(early, header(10));
    f.send(stale, header(10));

    // A stream of new addresses from 11.0.0.0 on, one per millisecond.
    const size_t stream = MAX_IDLE_CLIENTS + 1000;
    for (size_t i = 0; i < stream; ++i) {
        f.advance(1);
        // The refresh has to come before the table is full, or `early` would already have been
        // removed. By then 5002 idle records exist, so the bound must be at least that.
        if (i == 5000) f.send(early, header(10));
        f.send(Endpoint{0x0B000000u + static_cast<uint32_t>(i), 5000}, header(10));
        ASSERT_LE(f.server->clients().idle_count(), MAX_IDLE_CLIENTS);
    }
    EXPECT_EQ(f.server->clients().idle_count(), MAX_IDLE_CLIENTS);
    // A record with memberships or hosted rooms is outside the idle order, so it neither counts
    // towards the bound nor can be chosen for removal.
    EXPECT_EQ(f.server->clients().size(), MAX_IDLE_CLIENTS + 1);  // the host's record is extra
    const Client* host_client = f.server->clients().find(host.address);
    ASSERT_NE(host_client, nullptr);
    EXPECT_EQ(host_client->memberships, 1);
    EXPECT_EQ(host_client->hosted_rooms, 1);
    EXPECT_EQ(f.server->clients().find(stale.address), nullptr);
    // 1002 records made way: the stale one and the first 1001 of the stream;
    // seen again at i = 5000, `early` outlives them.
    EXPECT_NE(f.server->clients().find(early.address), nullptr);
    EXPECT_EQ(f.server->clients().find(0x0B000000u), nullptr);
    // Stream entries 0 to 1000 are the 1001 that were removed, so this and the next check sit on
    // either side of the boundary.
    EXPECT_EQ(f.server->clients().find(0x0B000000u + 1000), nullptr);
    EXPECT_NE(f.server->clients().find(0x0B000000u + 1001), nullptr);
    EXPECT_NE(f.server->clients().find(0x0B000000u + static_cast<uint32_t>(stream - 1)), nullptr);
    EXPECT_TRUE(f.server->find_member(host));
}

// ---- the server-wide reply budget ----

TEST(ReplyBudget, AFloodOfStatusRequestsFromManyAddressesIsCut) {
    ServerFixture f;
    f.settings.reply_total_kbps = 1;  // 1024 bytes per second, 1024 of burst
    f.make();
    // A reply is charged its encoded size plus 28 bytes. The cost is measured once up front, so it
    // holds only while the status text keeps its length during the flood.
    const size_t cost = encode_status_reply(f.server->status_text(f.now)).size() + 28;
    // Rounds down, because a reply is sent whole or not at all. If the cost were 300, 3 replies
    // would fit, the remaining 124 bytes would buy nothing, and 47 of the 50 requests would be
    // refused.
    const size_t fits = 1024 / cost;
    ASSERT_GE(fits, 1u);
    size_t answered = 0;
    for (uint8_t i = 1; i <= 50; ++i) {
        answered += f.send(ep(10, 0, 1, i, 1000), encode_status_request()).size();
    }
    EXPECT_EQ(answered, fits);
    EXPECT_EQ(f.server->counters().rate_limited, 50u - fits);
    // One second refills 1024 bytes, the full burst, so a further reply fits again.
    f.advance(1000);
    EXPECT_EQ(f.send(ep(10, 0, 2, 1, 1000), encode_status_request()).size(), 1u);
}

TEST(ReplyBudget, RoomListsShareTheBudgetCountingTwentyEightBytesEach) {
    ServerFixture f;
    f.settings.reply_total_kbps = 1;
    // Switches the per-prefix limit off, so that the total budget is what refuses these
    // neighbouring addresses.
    f.settings.reply_prefix_kbps = 0;
    f.make();
    // One listed room, so that every answer is the same size.
    ASSERT_TRUE(f.host(ep(10, 0, 9, 1, 1000), lobby(5)));
    const auto list = f.list(ep(10, 0, 1, 1, 1000), 0);
    ASSERT_TRUE(list);
    // Encoding the decoded list again gives the size of the datagram that was charged.
    const size_t cost = encode_room_list(*list).size() + 28;
    // Starts at 1 because the list fetched for measuring was paid from the same budget. With the
    // 199 requests of the loop that makes the 200 used below.
    int answered = 1;
    for (int i = 2; i <= 200; ++i) {
        answered += f.list(ep(10, 0, 1, static_cast<uint8_t>(i), 1000), 0) ? 1 : 0;
    }
    EXPECT_EQ(static_cast<size_t>(answered), 1024 / cost);
    EXPECT_EQ(f.server->counters().rate_limited, 200u - static_cast<uint64_t>(answered));
}

TEST(ReplyBudget, ZeroMeansNoLimit) {
    ServerFixture f;
    f.settings.reply_total_kbps = 0;
    f.settings.reply_prefix_kbps = 0;
    f.make();
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(f.send(ep(10, 0, static_cast<uint8_t>(i / 200), static_cast<uint8_t>(i % 200 + 1), 1),
                         encode_status_request())
                      .size(),
                  1u);
    }
    // Charges 1 GiB in a single call with no time passing, far more than the status replies above
    // could add up to.
    EXPECT_TRUE(f.server->charge_reply(ep(10, 0, 0, 1, 1), 1u << 30, f.now));
    EXPECT_EQ(f.server->counters().rate_limited, 0u);
}

}  // namespace
}  // namespace quorvane::testing
