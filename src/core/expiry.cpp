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

void Server::tick(uint64_t now_ms) {
    latest_ms = std::max(latest_ms, now_ms);
    if (!has_first_seen) {
        first_seen_ms = now_ms;
        has_first_seen = true;
    }

    const uint64_t host_limit = static_cast<uint64_t>(std::max(settings.room_idle_timeout, 0)) * 1000;
    const uint64_t member_limit = static_cast<uint64_t>(std::max(settings.member_timeout, 0)) * 1000;
    const uint64_t age_limit = static_cast<uint64_t>(std::max(settings.room_max_age_hours, 0)) * 3600000;

    // One scan decides; the removals follow, looking rooms up again by code,
    // so that no removal can invalidate the scan.
    std::vector<std::pair<std::string, uint8_t>> timed_out;
    std::vector<std::string> too_old;
    std::vector<std::string> host_silent;
    for (const auto& [code, room] : rooms) {
        if (age_ms(now_ms, room.created_ms) > age_limit) {
            too_old.push_back(code);
        } else if (!room.host_gone && !room.members.empty() &&
                   age_ms(now_ms, room.members.front().last_seen_ms) > host_limit) {
            host_silent.push_back(code);
        } else {
            for (size_t i = 1; i < room.members.size(); ++i) {
                if (age_ms(now_ms, room.members[i].last_seen_ms) > member_limit) {
                    timed_out.emplace_back(code, room.members[i].slot);
                }
            }
        }
    }

    for (const auto& [code, slot] : timed_out) {
        const auto room = rooms.find(code);
        if (room != rooms.end()) {
            member_left(room->second, slot, "timed out");
        }
    }
    for (const std::string& code : too_old) {
        remove_room(code, "expired (too old)");
    }
    for (const std::string& code : host_silent) {
        const auto room = rooms.find(code);
        if (room != rooms.end()) {
            host_left(room->second, "expired (host silent)");
        }
    }

    // Records that hold nothing in the server: the idle order is sorted by
    // last_seen_ms, so only the expired ones are visited.
    while (!clients_idle.empty()) {
        const auto oldest = clients_idle.begin();
        if (age_ms(now_ms, oldest->first) <= CLIENT_IDLE_MS) {
            break;
        }
        clients.erase(oldest->second);
        clients_idle.erase(oldest);
    }
    // Departures may have left more idle records than the bound allows.
    while (clients_idle.size() > MAX_IDLE_CLIENTS) {
        const auto oldest = clients_idle.begin();
        clients.erase(oldest->second);
        clients_idle.erase(oldest);
    }
}

}  // namespace quorvane
