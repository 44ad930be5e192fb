// The per-datagram cost of the hottest paths, with many rooms present: a relayed
// datagram between two members, and a status request. Neither may grow with
// the number of rooms. And what a member's datagram costs when it is refused:
// over its rate, or malformed (cut short in its header); the malformed one
// should cost about what the refused valid one does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/messages.hpp"
#include "core/server.hpp"

namespace {

using namespace quorvane;

const Endpoint HOST{0x0A000001, 1000};
const Endpoint GUEST{0x0A000002, 2000};
const Endpoint ASKER{0x0A000003, 3000};

// Limits raised so that nothing is dropped however many iterations run.
Settings roomy_settings() {
    Settings s;
    s.max_rooms = 1000000;
    s.relay_kbps = 1000000000;
    s.relay_burst_kb = 1000000000;
    s.relay_packets_per_s = 1000000000;
    s.control_per_s = 1000000000;
    s.control_burst = 1000000000;
    s.reply_total_kbps = 0;
    s.reply_prefix_kbps = 0;
    return s;
}

HostRoom lobby(uint64_t session) {
    HostRoom m;
    m.session = session;
    m.game_version = 1;
    m.flags = RoomFlags::public_ | RoomFlags::open;
    m.max_players = 8;
    m.title = "a room to fill the server";
    m.map = "Dunes";
    return m;
}

// A server with `other_rooms` rooms from distinct addresses, plus a room that
// HOST hosts and GUEST has joined (slot 1).
std::unique_ptr<Server> populated(int64_t other_rooms, uint64_t& now, const Settings& settings = roomy_settings()) {
    auto server = std::make_unique<Server>(settings, 42);
    server->set_wall_clock([] { return int64_t(1767614400); });
    std::vector<OutgoingDatagram> out;
    for (int64_t i = 0; i < other_rooms; ++i) {
        out.clear();
        const Endpoint from{0x0B000000u + static_cast<uint32_t>(i), 4000};
        server->handle_datagram(from, encode_host_room(lobby(7)), now, out);
    }
    out.clear();
    server->handle_datagram(HOST, encode_host_room(lobby(11)), now, out);
    const RoomState state = *decode_room_state(out.at(0).bytes);
    JoinRoom join;
    join.session = 22;
    join.game_version = 1;
    join.join_code = state.room_code;
    out.clear();
    server->handle_datagram(GUEST, encode_join_room(join), now, out);
    if (decode_join_reply(out.at(0).bytes)->result != ReplyCode::ok) return nullptr;
    return server;
}

void BM_RelaySend(benchmark::State& state) {
    uint64_t now = 1000;
    auto server = populated(state.range(0), now);
    if (!server) {
        state.SkipWithError("the join was refused");
        return;
    }
    const std::vector<uint8_t> datagram = encode_relay_send(22, 0, std::vector<uint8_t>(100, 0x5A));
    std::vector<OutgoingDatagram> out;
    out.reserve(4);
    for (auto _ : state) {
        out.clear();
        server->handle_datagram(GUEST, datagram, ++now, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (server->counters().relay_dropped != 0 || server->counters().relay_packets != uint64_t(state.iterations())) {
        state.SkipWithError("relayed datagrams were dropped");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["rooms"] = static_cast<double>(server->rooms().size());
}
BENCHMARK(BM_RelaySend)->Arg(100)->Arg(2000)->Arg(100000);

// Every member of `flows / 2` rooms of two sends in turn: each datagram finds
// a sender other than the last one's, as with many active flows at a low rate
// each, so the lookups meet cold caches once the flows outgrow them.
void BM_RelaySendManyFlows(benchmark::State& state) {
    const auto flows = static_cast<uint32_t>(state.range(0));
    auto server = std::make_unique<Server>(roomy_settings(), 42);
    server->set_wall_clock([] { return int64_t(1767614400); });
    uint64_t now = 1000;
    std::vector<OutgoingDatagram> out;
    std::vector<Endpoint> senders;
    std::vector<std::vector<uint8_t>> datagrams;
    const std::vector<uint8_t> payload(100, 0x5A);
    for (uint32_t r = 0; r < flows / 2; ++r) {
        const Endpoint host{0x0C000000u + 2 * r, 4000};
        const Endpoint guest{0x0C000000u + 2 * r + 1, 4000};
        out.clear();
        server->handle_datagram(host, encode_host_room(lobby(r + 1)), now, out);
        JoinRoom join;
        join.session = (uint64_t{1} << 40) + r;
        join.game_version = 1;
        join.join_code = decode_room_state(out.at(0).bytes)->room_code;
        out.clear();
        server->handle_datagram(guest, encode_join_room(join), now, out);
        senders.push_back(host);
        datagrams.push_back(encode_relay_send(r + 1, 1, payload));
        senders.push_back(guest);
        datagrams.push_back(encode_relay_send(join.session, 0, payload));
    }
    // A fixed shuffle, so that neighbours in the order are not neighbours in memory.
    std::vector<size_t> order(senders.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = (i * 2654435761u) % order.size();
    size_t next = 0;
    for (auto _ : state) {
        out.clear();
        const size_t i = order[next];
        next = next + 1 == order.size() ? 0 : next + 1;
        server->handle_datagram(senders[i], datagrams[i], ++now, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (server->counters().relay_dropped != 0 || server->counters().relay_packets != uint64_t(state.iterations())) {
        state.SkipWithError("relayed datagrams were dropped or ignored");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelaySendManyFlows)->Arg(256)->Arg(200000);

// GUEST's RelaySend over its datagram rate: one datagram a second is allowed
// and the clock moves 1 ms per datagram, so 999 in 1000 are dropped.
void BM_RelaySendOverRate(benchmark::State& state) {
    uint64_t now = 1000;
    Settings settings = roomy_settings();
    settings.relay_packets_per_s = 1;
    auto server = populated(state.range(0), now, settings);
    if (!server) {
        state.SkipWithError("the join was refused");
        return;
    }
    const std::vector<uint8_t> datagram = encode_relay_send(22, 0, std::vector<uint8_t>(100, 0x5A));
    std::vector<OutgoingDatagram> out;
    out.reserve(4);
    server->handle_datagram(GUEST, datagram, now, out);  // takes the one datagram of the burst
    const uint64_t relayed_before = server->counters().relay_packets;
    for (auto _ : state) {
        out.clear();
        server->handle_datagram(GUEST, datagram, ++now, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (relayed_before != 1) state.SkipWithError("the first datagram was not relayed");
    const auto dropped = static_cast<double>(server->counters().relay_dropped);
    if (dropped < 0.99 * static_cast<double>(state.iterations())) {
        state.SkipWithError("too few were dropped");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["dropped"] = benchmark::Counter(dropped / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RelaySendOverRate)->Arg(2000)->Arg(100000);

// GUEST's RelaySend cut after 14 bytes, one short of its header: malformed.
void BM_RelaySendTruncated(benchmark::State& state) {
    uint64_t now = 1000;
    auto server = populated(state.range(0), now);
    if (!server) {
        state.SkipWithError("the join was refused");
        return;
    }
    std::vector<uint8_t> datagram = encode_relay_send(22, 0, {});
    datagram.resize(RELAY_SEND_HEADER_SIZE - 1);
    std::vector<OutgoingDatagram> out;
    out.reserve(4);
    for (auto _ : state) {
        out.clear();
        server->handle_datagram(GUEST, datagram, ++now, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (server->counters().malformed_of(MessageType::RelaySend) != uint64_t(state.iterations())) {
        state.SkipWithError("the datagrams were not counted as malformed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelaySendTruncated)->Arg(2000)->Arg(100000);

void BM_StatusRequest(benchmark::State& state) {
    uint64_t now = 1000;
    auto server = populated(state.range(0), now);
    if (!server) {
        state.SkipWithError("the join was refused");
        return;
    }
    const std::vector<uint8_t> datagram = encode_status_request();
    std::vector<OutgoingDatagram> out;
    for (auto _ : state) {
        out.clear();
        server->handle_datagram(ASKER, datagram, ++now, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (out.size() != 1 || server->counters().rate_limited != 0) {
        state.SkipWithError("the status request was not answered");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["rooms"] = static_cast<double>(server->rooms().size());
}
BENCHMARK(BM_StatusRequest)->Arg(100)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
