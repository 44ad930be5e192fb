#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/server.hpp"

namespace quorvane {

ExpiryLimits expiry_limits(const Settings& settings) {
    ExpiryLimits limits;
    limits.host_ms = static_cast<uint64_t>(std::max(settings.room_idle_timeout, 0)) * 1000;
    limits.member_ms = static_cast<uint64_t>(std::max(settings.member_timeout, 0)) * 1000;
    limits.age_ms = static_cast<uint64_t>(std::max(settings.room_max_age_hours, 0)) * 3600000;
    return limits;
}

void Server::tick(uint64_t now_ms) {
    latest_ms = std::max(latest_ms, now_ms);
    if (!has_first_seen) {
        first_seen_ms = now_ms;
        has_first_seen = true;
    }

    const ExpiryLimits limits = expiry_limits(settings);
    rooms.set_limits(limits);
    // Only the rooms of which a limit is passed, in ascending code: the rule
    // below gives the rooms not among them nothing to do.
    due_rooms.clear();
    rooms.collect_due(now_ms, due_rooms);

    // The rule decides first, the first case that holds for a room; the
    // removals follow. A departure or removal only ever removes its own room,
    // and the rooms of the three lists are distinct, so the rooms of the last
    // two lists are still there when their turn comes; the departures look
    // their room up again, as one may have emptied it.
    std::vector<std::pair<std::string, uint8_t>> timed_out;
    std::vector<const Room*> too_old;
    std::vector<const Room*> host_silent;
    for (const Room* room : due_rooms) {
        if (age_ms(now_ms, room->created_ms) > limits.age_ms) {
            too_old.push_back(room);
        } else if (!room->host_gone && !room->members.empty() &&
                   age_ms(now_ms, room->members.front().last_seen_ms) > limits.host_ms) {
            host_silent.push_back(room);
        } else {
            for (size_t i = 1; i < room->members.size(); ++i) {
                if (age_ms(now_ms, room->members[i].last_seen_ms) > limits.member_ms) {
                    timed_out.emplace_back(room->room_code, room->members[i].slot);
                }
            }
        }
    }

    for (const auto& [code, slot] : timed_out) {
        if (const Room* room = rooms.find(code)) {
            member_left(*room, slot, "timed out");
        }
    }
    for (const Room* room : too_old) {
        remove_room(*room, "expired (too old)");
    }
    for (const Room* room : host_silent) {
        host_left(*room, "expired (host silent)");
    }

    // Records that hold nothing in the server, after the departures above.
    clients.prune(now_ms);
}

}  // namespace quorvane
