#include "core/state_capture.hpp"

#include <algorithm>

#include "core/server.hpp"

namespace quorvane {

StateImage capture_state(const Server& server) {
    StateImage image;
    image.has_first_seen = server.has_first_seen;
    image.first_seen_ms = server.first_seen_ms;
    image.latest_ms = server.latest_ms;
    image.relay_total_bucket = server.relay_total_bucket;
    image.reply_bucket = server.reply_bucket;
    image.counters = server.counters;
    image.generator_draws = server.rng.draws();

    image.rooms.reserve(server.rooms.size());
    for (const auto& [code, room] : server.rooms.records()) {
        image.rooms.push_back(room);
        image.rooms.back().schedule = ScheduleEntry{};  // the table's own bookkeeping, made again at restore
        // The list index only needs later rooms to draw larger numbers.
        image.next_list_seq = std::max(image.next_list_seq, room.list_seq + 1);
        // The member index as the table holds it for each attached member.
        for (size_t i = room.host_gone ? 1 : 0; i < room.members.size(); ++i) {
            const Endpoint& endpoint = room.members[i].endpoint;
            if (const std::optional<MemberRef> ref = server.rooms.member_ref(endpoint)) {
                image.member_index.emplace_back(endpoint_key(endpoint), *ref);
            }
        }
    }
    std::sort(image.member_index.begin(), image.member_index.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    image.clients.assign(server.clients.records().begin(), server.clients.records().end());
    std::sort(image.clients.begin(), image.clients.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return image;
}

void restore_state(Server& server, StateImage&& image, uint64_t now_ms) {
    server.has_first_seen = image.has_first_seen;
    server.first_seen_ms = image.first_seen_ms;
    server.latest_ms = image.latest_ms;
    server.relay_total_bucket = image.relay_total_bucket;
    server.reply_bucket = image.reply_bucket;
    server.counters = image.counters;
    if (server.rng.seeded() && image.generator_draws > server.rng.draws()) {
        server.rng.discard(image.generator_draws - server.rng.draws());
    }
    // The client records first: the room table adds the per-address counts
    // back as it indexes the members (check_state made sure they agree).
    server.clients.restore(std::move(image.clients));
    server.rooms.restore(std::move(image.rooms), now_ms);
    server.clients.settle_restored();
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
