#include "core/state_capture.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/radix_sort.hpp"
#include "core/server.hpp"

namespace quorvane {

namespace {

// From this many client records on, they are gathered for a save and
// restored at a load on a thread of their own.
constexpr size_t CLIENTS_ASIDE_MIN = 50000;

void capture_server_wide(const Server& server, StateImage& image) {
    image.has_first_seen = server.has_first_seen();
    image.first_seen_ms = server.first_seen_ms();
    image.latest_ms = server.latest_ms();
    image.relay_total_bucket = server.relay_total_bucket();
    image.reply_bucket = server.reply_bucket();
    image.counters = server.counters();
    image.generator_draws = server.rng().draws();
}

}  // namespace

StateView view_state(const Server& server, StateImage& head) {
    capture_server_wide(server, head);
    StateView view;
    view.head = &head;
    // The clients in address order, beside the rooms and the member index
    // when there are many: both only read the server.
    const auto gather_clients = [&] {
        view.clients.reserve(server.clients().size());
        for (const auto& [address, client] : server.clients().records()) view.clients.emplace_back(address, &client);
        radix_sort(view.clients, 32, [](const std::pair<uint32_t, const Client*>& c) { return uint64_t{c.first}; });
    };
    std::thread clients;
    if (server.clients().size() >= CLIENTS_ASIDE_MIN) clients = std::thread(gather_clients);
    view.rooms.reserve(server.rooms().size());
    view.member_index.reserve(server.rooms().players());
    for (const auto& [code, room] : server.rooms().records()) {
        view.rooms.push_back(&room);
        view.members += room.members.size();
        head.next_list_seq = std::max(head.next_list_seq, room.list_seq + 1);
        // The member index is the attached members (the table's own index
        // agrees with them, as its fault() checks).
        for (size_t i = room.host_gone ? 1 : 0; i < room.members.size(); ++i) {
            const Member& m = room.members[i];
            view.member_index.push_back({endpoint_key(m.endpoint), &room.room_code, m.slot});
        }
    }
    radix_sort(view.member_index, 48, [](const StateView::IndexEntry& e) { return e.key; });
    if (clients.joinable()) {
        clients.join();
    } else {
        gather_clients();
    }
    return view;
}

StateImage capture_state(const Server& server) {
    StateImage image;
    capture_server_wide(server, image);

    image.rooms.reserve(server.rooms().size());
    for (const auto& [code, room] : server.rooms().records()) {
        image.rooms.push_back(room);
        // The list index only needs later rooms to draw larger numbers.
        image.next_list_seq = std::max(image.next_list_seq, room.list_seq + 1);
        // The member index as the table holds it for each attached member.
        for (size_t i = room.host_gone ? 1 : 0; i < room.members.size(); ++i) {
            const Endpoint& endpoint = room.members[i].endpoint;
            if (const std::optional<MemberRef> ref = server.rooms().member_ref(endpoint)) {
                image.member_index.emplace_back(endpoint_key(endpoint), *ref);
            }
        }
    }
    std::sort(image.member_index.begin(), image.member_index.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    image.clients.assign(server.clients().records().begin(), server.clients().records().end());
    std::sort(image.clients.begin(), image.clients.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return image;
}

void restore_state(Server& server, StateImage&& image, uint64_t now_ms) {
    server.has_first_seen_ = image.has_first_seen;
    server.first_seen_ms_ = image.first_seen_ms;
    server.latest_ms_ = image.latest_ms;
    server.relay_total_bucket_ = image.relay_total_bucket;
    server.reply_bucket_ = image.reply_bucket;
    server.counters_ = image.counters;
    if (server.rng_.seeded() && image.generator_draws > server.rng_.draws()) {
        server.rng_.discard(image.generator_draws - server.rng_.draws());
    }
    // The client records hold the per-address counts of the rooms (the
    // checks made sure of it), so the two tables are built apart, at once.
    const auto restore_clients = [&] { server.clients_.restore(std::move(image.clients), RestoredCounts::as_recorded); };
    std::thread clients;
    if (image.clients.size() >= CLIENTS_ASIDE_MIN) {
        clients = std::thread(restore_clients);
    } else {
        restore_clients();
    }
    server.rooms_.restore(std::move(image.rooms), now_ms, RestoredCounts::as_recorded);
    if (clients.joinable()) clients.join();
}

void drop_rooms(StateImage& image) {
    image.rooms.clear();
    image.member_index.clear();
    for (auto& [address, client] : image.clients) {
        client.memberships = 0;
        client.hosted_rooms = 0;
    }
}

}  // namespace quorvane
