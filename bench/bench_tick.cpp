// The once-a-second tick against the number of rooms (each a host and one
// member, every one from its own address), when nothing is due and when a
// share of the rooms is due. Rooms expire here by age (the idle timeouts are
// raised out of the way): room i is created in second i / per_second of the
// build, so that every later second of ticks finds exactly `per_second` rooms
// too old. "bytes_per_room" is the heap the build took, client records and
// every index included, per room.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "protocol/messages.hpp"
#include "core/server.hpp"

namespace {

using quorvane::Endpoint;
using quorvane::OutgoingDatagram;
using quorvane::Server;

constexpr uint64_t START_MS = 1000000;
constexpr uint64_t AGE_LIMIT_MS = 3600000;  // room_max_age_hours = 1

struct Built {
    std::unique_ptr<Server> server;
    double bytes_per_room = 0;
};

// `rooms` rooms of two members, `per_second` of them created in each second
// from START_MS; `idle_timeout_s` for hosts and members alike.
Built build(int64_t rooms, int64_t per_second, int32_t idle_timeout_s = 1000000) {
    quorvane::Settings settings;
    settings.max_rooms = static_cast<int32_t>(rooms + 1);
    settings.room_idle_timeout = idle_timeout_s;
    settings.member_timeout = idle_timeout_s;
    settings.room_max_age_hours = 1;
    settings.reply_total_kbps = 0;
    settings.reply_prefix_kbps = 0;
    const size_t heap_before = mallinfo2().uordblks;
    Built built;
    built.server = std::make_unique<Server>(settings, 42);
    Server& server = *built.server;

    quorvane::HostRoom host;
    host.game_version = 1;
    host.flags = quorvane::RoomFlags::public_ | quorvane::RoomFlags::open;
    host.max_players = 8;
    host.title = "a room with a title of some length";
    host.map = "Canyon Crossing";
    quorvane::JoinRoom join;
    join.game_version = 1;
    std::vector<OutgoingDatagram> out;
    for (int64_t i = 0; i < rooms; ++i) {
        const uint64_t now = START_MS + static_cast<uint64_t>(i / per_second) * 1000 +
                             static_cast<uint64_t>(i % per_second) * 999 / static_cast<uint64_t>(per_second);
        const auto n = static_cast<uint32_t>(i);
        host.session = n + 1;
        out.clear();
        server.handle_datagram(Endpoint{0x0A000000u + n, 5000}, quorvane::encode_host_room(host), now, out);
        if (out.size() != 1) std::abort();
        join.session = (uint64_t{1} << 40) + n + 1;  // not the host's: the same session would move the host
        join.join_code = quorvane::decode_room_state(out.front().bytes)->room_code;
        out.clear();
        server.handle_datagram(Endpoint{0x0B000000u + n, 5000}, quorvane::encode_join_room(join), now, out);
    }
    if (server.rooms().size() != static_cast<size_t>(rooms) || server.rooms().players() != 2 * server.rooms().size()) {
        std::abort();
    }
    built.bytes_per_room =
        static_cast<double>(mallinfo2().uordblks - heap_before) / static_cast<double>(rooms);
    return built;
}

// Ticks 1 ms apart across 20 s in which no room is due: each new second visits one empty slot.
void BM_TickNothingDue(benchmark::State& state) {
    const int64_t rooms = state.range(0);
    Built built = build(rooms, rooms);
    Server& server = *built.server;
    uint64_t now = START_MS + 2000;
    for (auto _ : state) {
        server.tick(now);
        now += 1;
    }
    if (server.rooms().size() != static_cast<size_t>(rooms)) state.SkipWithError("a room expired");
    state.counters["bytes_per_room"] = built.bytes_per_room;
}

// Each tick is one second later than the last and finds `1/divisor` of the rooms too old.
void BM_TickShareDue(benchmark::State& state) {
    const int64_t rooms = state.range(0);
    const int64_t due = rooms / state.range(1);
    Built built = build(rooms, due);
    Server& server = *built.server;
    server.tick(START_MS + AGE_LIMIT_MS - 1000);  // the cursor where the first due second begins
    uint64_t now = START_MS + AGE_LIMIT_MS + 1000;  // exactly the rooms of the first second are due
    size_t expected = static_cast<size_t>(rooms);
    for (auto _ : state) {
        server.tick(now);
        now += 1000;
        expected -= static_cast<size_t>(due);
        if (server.rooms().size() != expected) state.SkipWithError("not the due share removed");
    }
    state.counters["due_rooms"] = static_cast<double>(due);
    state.counters["ns_per_due_room"] = benchmark::Counter(
        static_cast<double>(due) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The delay before a tick takes effect: begin_tick and the judging of the due
// rooms, up to the moment their verdicts are in force for every answer (the
// applying that follows is left out of the timing).
void BM_TickUntilInForce(benchmark::State& state) {
    const int64_t rooms = state.range(0);
    const int64_t due = rooms / state.range(1);
    Built built = build(rooms, due);
    Server& server = *built.server;
    server.tick(START_MS + AGE_LIMIT_MS - 1000);
    uint64_t now = START_MS + AGE_LIMIT_MS + 1000;
    size_t expected = static_cast<size_t>(rooms);
    for (auto _ : state) {
        server.begin_tick(now);
        while (!server.rooms().verdicts_in_force() && server.housekeeping(64)) {
        }
        state.PauseTiming();
        expected -= static_cast<size_t>(due);
        if (server.rooms().rooms_seen() != expected) state.SkipWithError("not the due share gone to answers");
        while (server.housekeeping(std::numeric_limits<size_t>::max())) {
        }
        now += 1000;
        state.ResumeTiming();
    }
    state.counters["ns_per_due_room"] = benchmark::Counter(
        static_cast<double>(due) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The lazy schedule's own cost: every room has been heard from since it was
// scheduled (its stamps moved, nothing is due), and one tick finds all of
// them in the slot of their old due time and puts each back at its new one.
// With rooms spread over time a tick does this for about rooms / timeout of them.
void BM_TickReexamineMoved(benchmark::State& state) {
    const int64_t rooms = state.range(0);
    Built built = build(rooms, rooms, 60);
    Server& server = *built.server;
    const uint64_t now = START_MS + 61000;
    // Every member relays one datagram to the other: that moves its stamp and nothing else of the schedule.
    std::vector<std::pair<Endpoint, std::vector<uint8_t>>> sends;
    const uint8_t payload[1] = {0};
    for (const auto& [code, room] : server.rooms()) {
        for (const quorvane::Member& member : room.members) {
            const uint8_t other = member.slot == 0 ? room.members.back().slot : 0;
            sends.emplace_back(member.endpoint, quorvane::encode_relay_send(member.session, other, payload));
        }
    }
    std::vector<OutgoingDatagram> out;
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& [from, bytes] : sends) {
            out.clear();
            server.handle_datagram(from, bytes, now - 1000, out);
        }
        state.ResumeTiming();
        server.tick(now);
    }
    if (server.rooms().size() != static_cast<size_t>(rooms)) state.SkipWithError("a room expired");
    state.counters["ns_per_room"] = benchmark::Counter(
        static_cast<double>(rooms) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_TickReexamineMoved)->Arg(1000)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickNothingDue)->Arg(1000)->Arg(100000)->Arg(1000000)->Iterations(20000)->Unit(benchmark::kMicrosecond);
// 1 % due; the iterations remove 20 % of the rooms over the run.
BENCHMARK(BM_TickShareDue)->Args({1000, 100})->Args({100000, 100})->Args({1000000, 100})->Iterations(20)
    ->Unit(benchmark::kMillisecond);
// Mass expiry: 10 % of a million rooms due in one tick.
BENCHMARK(BM_TickShareDue)->Args({1000000, 10})->Iterations(3)->Unit(benchmark::kMillisecond);
// The same mass expiry up to the moment it takes effect.
BENCHMARK(BM_TickUntilInForce)->Args({100000, 100})->Args({1000000, 10})->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
