// The longest single change while a table grows: every insertion is timed on
// its own, and the counters give the longest and the 99.99th percentile. With
// growth spread over later insertions the longest stays in microseconds;
// a table that rehashes in one go shows its whole rehash there.
//  - BM_MemberIndexGrowTo: the member index filled to N entries.
//  - BM_ServerFillRooms: a server filled to N rooms, one host per address (the
//    client table and the member index both grow), each datagram timed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/member_index.hpp"
#include "core/server.hpp"
#include "protocol/messages.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, std::vector<double>& ns) {
    // Which insertion was the longest (near a power of two: growth's doing)
    // and how many took over 100 us.
    state.counters["max_at"] = static_cast<double>(std::max_element(ns.begin(), ns.end()) - ns.begin());
    state.counters["over_100us"] = static_cast<double>(std::count_if(ns.begin(), ns.end(), [](double v) { return v > 100000; }));
    std::sort(ns.begin(), ns.end());
    state.counters["max_us"] = ns.back() / 1000.0;
    state.counters["p9999_us"] = ns[ns.size() * 9999 / 10000] / 1000.0;
    state.counters["median_ns"] = ns[ns.size() / 2];
}

void BM_MemberIndexGrowTo(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<double> ns(n);
    std::mt19937_64 rng(7);
    for (auto _ : state) {
        MemberIndex index;
        index.set_hash_key(rng());
        const auto* room = reinterpret_cast<const Room*>(uintptr_t{0x1000});
        for (size_t i = 0; i < n; ++i) {
            const uint64_t key = rng() & ((uint64_t{1} << 48) - 1);
            const auto start = Clock::now();
            index.put(key, room, 1);
            ns[i] = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        }
        benchmark::DoNotOptimize(index.size());
    }
    report(state, ns);
}
BENCHMARK(BM_MemberIndexGrowTo)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ServerFillRooms(benchmark::State& state) {
    const int64_t n = state.range(0);
    std::vector<double> ns(static_cast<size_t>(n));
    Settings settings;
    settings.max_rooms = static_cast<int32_t>(n);
    settings.control_per_s = 1000000000;
    settings.control_burst = 1000000000;
    settings.reply_total_kbps = 0;
    settings.reply_prefix_kbps = 0;
    HostRoom m;
    m.session = 7;
    m.game_version = 1;
    m.flags = RoomFlags::public_ | RoomFlags::open;
    m.max_players = 8;
    m.title = "a room to fill the server";
    m.map = "Dunes";
    const std::vector<uint8_t> bytes = encode_host_room(m);
    for (auto _ : state) {
        auto server = std::make_unique<Server>(settings, 42);
        server->set_wall_clock([] { return int64_t(1767614400); });
        std::vector<OutgoingDatagram> out;
        uint64_t now = 1000;
        for (int64_t i = 0; i < n; ++i) {
            out.clear();
            const Endpoint from{0x0B000000u + static_cast<uint32_t>(i), 4000};
            const auto start = Clock::now();
            server->handle_datagram(from, bytes, now, out);
            ns[static_cast<size_t>(i)] =
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
            // 16 000 new rooms a second: the expiry schedule's per-second
            // slots stay small (a million rooms in one second would time
            // that slot's own vector doubling).
            if (i % 16 == 0) ++now;
        }
        state.counters["rooms"] = static_cast<double>(server->rooms().size());
        state.PauseTiming();
        server.reset();
        state.ResumeTiming();
    }
    report(state, ns);
}
BENCHMARK(BM_ServerFillRooms)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
