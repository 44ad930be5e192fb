// ListRooms cost against the number of listable rooms, at the first page and
// at a page deep in the list. The index answers in O(log n + page); the
// "WalkAndSort" variant does what a naive handler would (collect every
// listable room and sort it per request) as a reference.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "protocol/messages.hpp"
#include "core/server.hpp"

namespace {

using quorvane::Endpoint;
using quorvane::OutgoingDatagram;
using quorvane::Room;
using quorvane::RoomFlags;
using quorvane::Server;

// One server per room count, filled once: room i is created at i ms by its own address.
Server& server_with(int64_t rooms) {
    static std::map<int64_t, std::unique_ptr<Server>> servers;
    auto& slot = servers[rooms];
    if (!slot) {
        quorvane::Settings settings;
        settings.max_rooms = 1000000;
        settings.reply_total_kbps = 0;
        slot = std::make_unique<Server>(settings, 42);
        quorvane::HostRoom m;
        m.game_version = 1;
        m.flags = RoomFlags::public_ | RoomFlags::open;
        m.max_players = 8;
        m.title = "a room with a title of some length";
        m.map = "Canyon Crossing";
        m.details = "versus, no rush";
        std::vector<OutgoingDatagram> out;
        for (int64_t i = 0; i < rooms; ++i) {
            m.session = static_cast<uint64_t>(i + 1);
            out.clear();
            slot->handle_datagram(Endpoint{0x0B000000u + static_cast<uint32_t>(i), 5000},
                                  quorvane::encode_host_room(m), static_cast<uint64_t>(i + 1), out);
        }
        if (slot->rooms().listable().size() != static_cast<size_t>(rooms)) std::abort();
    }
    return *slot;
}

uint16_t deep_start(int64_t rooms) {
    return static_cast<uint16_t>(std::min<int64_t>(rooms - 16, 65519));
}

void BM_ListRooms(benchmark::State& state) {
    const int64_t rooms = state.range(0);
    Server& server = server_with(rooms);
    const uint16_t start = state.range(1) == 0 ? 0 : deep_start(rooms);
    const std::vector<uint8_t> request = quorvane::encode_list_rooms(start);
    const Endpoint asker{0x0A000001u, 4000};
    std::vector<OutgoingDatagram> out;
    for (auto _ : state) {
        out.clear();
        server.on_list_rooms(asker, request, 1000000, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (out.size() != 1) state.SkipWithError("no reply");
    state.counters["start"] = start;
}

// Reference: every request walks all rooms and sorts the listable ones.
void BM_ListRoomsWalkAndSort(benchmark::State& state) {
    const int64_t rooms = state.range(0);
    Server& server = server_with(rooms);
    const size_t start = state.range(1) == 0 ? 0 : deep_start(rooms);
    std::vector<const Room*> listed;
    for (auto _ : state) {
        listed.clear();
        for (const auto& [code, room] : server.rooms()) {
            if ((room.flags & RoomFlags::public_) && (room.flags & RoomFlags::open)) listed.push_back(&room);
        }
        std::sort(listed.begin(), listed.end(),
                  [](const Room* a, const Room* b) { return a->created_ms > b->created_ms; });
        quorvane::RoomList list;
        for (size_t i = start; i < listed.size() && list.rooms.size() < quorvane::ROOM_LIST_PAGE; ++i) {
            list.rooms.push_back({listed[i]->room_code, listed[i]->title, listed[i]->map, listed[i]->details,
                                  listed[i]->mode, listed[i]->player_count, listed[i]->max_players,
                                  listed[i]->flags, listed[i]->game_version});
        }
        benchmark::DoNotOptimize(quorvane::encode_room_list(list));
    }
}

void room_counts(benchmark::internal::Benchmark* b) {
    for (const int64_t rooms : {100, 2000, 100000}) {
        b->Args({rooms, 0});
        b->Args({rooms, 1});
    }
    b->ArgNames({"rooms", "deep"});
}

}  // namespace

BENCHMARK(BM_ListRooms)->Apply(room_counts);
BENCHMARK(BM_ListRoomsWalkAndSort)->Apply(room_counts);

BENCHMARK_MAIN();
