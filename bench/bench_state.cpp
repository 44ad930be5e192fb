// Saving and loading the state file with 1 000, 100 000 and 1 000 000 rooms
// of two members (and their client records, two per room): the whole save as
// at a clean stop (capture, encode, write, fsync, rename) and the whole load
// as at start-up (read, decode, check, restore), then the restore, the
// encoding (with the capture) and the decoding (with the checks) alone. The
// goal is under a second each way for a million rooms. The file goes to
// $QV_BENCH_DIR, else /tmp.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/messages.hpp"
#include "core/server.hpp"
#include "core/state_capture.hpp"
#include "core/state_codec.hpp"
#include "core/state_file.hpp"

namespace {

using namespace quorvane;

constexpr uint64_t NOW_MS = 10000000;

Settings bench_settings() {
    Settings s;
    s.max_rooms = 1000000;
    return s;
}

// Hosts and joiners each on an address of their own, so that no per-address
// limit applies. Made once per size.
Server& full_server(uint32_t rooms) {
    static std::map<uint32_t, std::unique_ptr<Server>> made;
    std::unique_ptr<Server>& server = made[rooms];
    if (server) return *server;
    server = std::make_unique<Server>(bench_settings(), 42);
    HostRoom m;
    m.game_version = 1;
    m.flags = RoomFlags::public_ | RoomFlags::open | RoomFlags::has_password;
    m.password_hash = 77;
    m.max_players = 8;
    m.title = "a room with a title of some length";
    m.map = "Canyon Crossing";
    m.details = "versus, no rush";
    m.private_endpoints = {Endpoint{0xC0A80001, 5000}, Endpoint{0x0A000001, 5000}};
    std::vector<OutgoingDatagram> out;
    for (uint32_t i = 0; i < rooms; ++i) {
        m.session = i + 1;
        const Endpoint host{0x0B000000u + i, 5000};
        out.clear();
        server->handle_datagram(host, encode_host_room(m), NOW_MS + i / 100, out);
        const RoomState state = *decode_room_state(out.at(0).bytes);
        JoinRoom join;
        join.session = 1000000 + i;
        join.game_version = 1;
        join.password_hash = 77;
        join.join_code = state.room_code;
        join.private_endpoints = {Endpoint{0xC0A80002, 6000}};
        out.clear();
        server->handle_datagram(Endpoint{0x0C000000u + i, 6000}, encode_join_room(join), NOW_MS + i / 100, out);
        // Part-spent relay buckets, as in a running game.
        out.clear();
        server->handle_datagram(host, encode_relay_send(i + 1, 1, std::vector<uint8_t>(64, 1)),
                                NOW_MS + i / 100, out);
    }
    if (server->rooms().size() != rooms || server->rooms().players() != 2 * rooms) std::abort();
    return *server;
}

std::string state_path() {
    const char* dir = std::getenv("QV_BENCH_DIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/qv_bench_state_" + std::to_string(::getpid()) + ".bin";
}

StateImage image_of(const Server& server) {
    StateImage image = capture_state(server);
    image.saved_core_ms = server.latest_ms();
    return image;
}

// As at a clean stop: a view of the server's records, encoded, written and synced.
StateBytes encoded(const Server& server) {
    StateImage head;
    const StateView view = view_state(server, head);
    head.saved_core_ms = server.latest_ms();
    return encode_state(view);
}

void BM_SaveState(benchmark::State& state) {
    const uint32_t rooms = static_cast<uint32_t>(state.range(0));
    const Server& server = full_server(rooms);
    const std::string path = state_path();
    for (auto _ : state) {
        if (!write_state_file(path, encoded(server))) state.SkipWithError("cannot write");
    }
    state.counters["file_MB"] = static_cast<double>(encoded(server).size()) / 1e6;
    ::unlink(path.c_str());
}

void BM_LoadState(benchmark::State& state) {
    const uint32_t rooms = static_cast<uint32_t>(state.range(0));
    const std::string path = state_path();
    if (!write_state_file(path, image_of(full_server(rooms)))) state.SkipWithError("cannot write");
    for (auto _ : state) {
        StateLoadResult loaded = read_state_file(path);
        if (loaded.outcome != StateLoad::loaded) state.SkipWithError("not loaded");
        auto fresh = std::make_unique<Server>(bench_settings(), 1);
        restore_state(*fresh, std::move(loaded.image), NOW_MS + 1000);
        if (fresh->rooms().size() != rooms) state.SkipWithError("rooms lost");
        state.PauseTiming();  // freeing the rooms is not part of a start-up
        fresh.reset();
        state.ResumeTiming();
    }
    ::unlink(path.c_str());
}

// The part of the load that builds the tables (rooms, every index, clients).
void BM_RestoreState(benchmark::State& state) {
    const uint32_t rooms = static_cast<uint32_t>(state.range(0));
    const StateImage image = image_of(full_server(rooms));
    for (auto _ : state) {
        state.PauseTiming();
        StateImage copy = image;
        auto fresh = std::make_unique<Server>(bench_settings(), 1);
        state.ResumeTiming();
        restore_state(*fresh, std::move(copy), NOW_MS + 1000);
        state.PauseTiming();
        fresh.reset();
        state.ResumeTiming();
    }
}

void BM_EncodeState(benchmark::State& state) {
    const uint32_t rooms = static_cast<uint32_t>(state.range(0));
    const Server& server = full_server(rooms);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoded(server));
    }
}

void BM_DecodeState(benchmark::State& state) {
    const uint32_t rooms = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> bytes = encode_state(image_of(full_server(rooms)));
    for (auto _ : state) {
        auto image = std::make_unique<StateImage>();
        std::string error;
        if (!decode_state(bytes, *image, error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(image);
        state.PauseTiming();  // a load moves the records into the tables: nothing is freed there
        image.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_SaveState)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_LoadState)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_RestoreState)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_EncodeState)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_DecodeState)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1000)->Arg(100000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
