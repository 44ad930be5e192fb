#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/server.hpp"

namespace quorvane {

namespace {

// Age in ms of a time stamp; a stamp later than `now_ms` has age 0, so that a
// tick with an earlier time never expires what was just refreshed.
uint64_t age_ms(uint64_t now_ms, uint64_t stamp_ms) { return now_ms > stamp_ms ? now_ms - stamp_ms : 0; }

}  // namespace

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
    due_codes.clear();
    rooms.collect_due(now_ms, due_codes);

    // The rule decides first; the removals follow, looking rooms up again by
    // code, so that no removal can invalidate the decisions. The first case
    // that holds decides for a room.
    std::vector<std::pair<std::string, uint8_t>> timed_out;
    std::vector<std::string> too_old;
    std::vector<std::string> host_silent;
    for (const std::string& code : due_codes) {
        const Room& room = *rooms.find(code);
        if (age_ms(now_ms, room.created_ms) > limits.age_ms) {
            too_old.push_back(code);
        } else if (!room.host_gone && !room.members.empty() &&
                   age_ms(now_ms, room.members.front().last_seen_ms) > limits.host_ms) {
            host_silent.push_back(code);
        } else {
            for (size_t i = 1; i < room.members.size(); ++i) {
                if (age_ms(now_ms, room.members[i].last_seen_ms) > limits.member_ms) {
                    timed_out.emplace_back(code, room.members[i].slot);
                }
            }
        }
    }

    for (const auto& [code, slot] : timed_out) {
        if (const Room* room = rooms.find(code)) {
            member_left(*room, slot, "timed out");
        }
    }
    for (const std::string& code : too_old) {
        remove_room(code, "expired (too old)");
    }
    for (const std::string& code : host_silent) {
        if (const Room* room = rooms.find(code)) {
            host_left(*room, "expired (host silent)");
        }
    }

    // Records that hold nothing in the server, after the departures above.
    clients.prune(now_ms);
}

}  // namespace quorvane
