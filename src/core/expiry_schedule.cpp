// The expiry schedule of the room table: a hashed wheel of one-second slots
// plus an ordered overflow for rooms due beyond the wheel's span. A tick
// visits only the slots of the seconds that have passed since the last one,
// so its cost follows what is due (and what moved), not how many rooms exist.

#include <algorithm>
#include <limits>

#include "core/room_table.hpp"

namespace quorvane {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The first ms at which a stamp is more than `limit_ms` old: age > limit
// holds exactly from stamp + limit + 1 on.
uint64_t passed_from(uint64_t stamp_ms, uint64_t limit_ms) {
    return saturating_add(saturating_add(stamp_ms, limit_ms), 1);
}

}  // namespace

uint64_t RoomTable::earliest_due_ms(const Room& room) const {
    uint64_t due = passed_from(room.created_ms, limits_.age_ms);
    if (!room.host_gone && !room.members.empty()) {
        due = std::min(due, passed_from(room.members.front().last_seen_ms, limits_.host_ms));
    }
    for (size_t i = 1; i < room.members.size(); ++i) {
        due = std::min(due, passed_from(room.members[i].last_seen_ms, limits_.member_ms));
    }
    return due;
}

void RoomTable::set_limits(const ExpiryLimits& limits) {
    if (limits == limits_) return;
    limits_ = limits;
    for (auto& [code, room] : rooms_) schedule(room);
}

void RoomTable::schedule(Room& room) {
    unschedule(room);
    ScheduleEntry& s = room.schedule;
    s.due_ms = earliest_due_ms(room);
    // A time before the cursor (a clock that went back) is looked at with the cursor's second.
    const uint64_t second = std::max(s.due_ms / 1000, cursor_s_);
    if (second - cursor_s_ >= WHEEL_SLOTS) {
        s.slot = IN_OVERFLOW;
        overflow_.emplace(s.due_ms, &room);
        return;
    }
    s.slot = static_cast<uint32_t>(second % WHEEL_SLOTS);
    std::vector<Room*>& slot = wheel_[s.slot];
    s.position = static_cast<uint32_t>(slot.size());
    slot.push_back(&room);
    ++wheel_entries_;
}

void RoomTable::unschedule(Room& room) {
    ScheduleEntry& s = room.schedule;
    if (s.slot == IN_OVERFLOW) {
        overflow_.erase({s.due_ms, &room});
    } else if (s.slot < WHEEL_SLOTS) {
        std::vector<Room*>& slot = wheel_[s.slot];
        Room* last = slot.back();
        slot[s.position] = last;
        last->schedule.position = s.position;
        slot.pop_back();
        --wheel_entries_;
    }
    s.slot = NOT_SCHEDULED;
}

void RoomTable::examine(Room& room, uint64_t now_ms, std::vector<const Room*>& due) {
    schedule(room);
    if (room.schedule.due_ms <= now_ms) due.push_back(&room);
}

void RoomTable::collect_due(uint64_t now_ms, std::vector<const Room*>& due) {
    const size_t first_new = due.size();
    const uint64_t now_s = now_ms / 1000;
    const uint64_t from_s = cursor_s_;
    const uint64_t to_s = std::max(now_s, cursor_s_);
    cursor_s_ = to_s;
    const uint64_t seconds = std::min<uint64_t>(to_s - from_s + 1, WHEEL_SLOTS);

    // The slot of `to_s` first: the due rooms go back into it (their time has
    // come, so they are placed at the cursor) and must not be visited twice.
    const uint64_t first = to_s % WHEEL_SLOTS;
    for (uint64_t k = 0; k <= seconds; ++k) {
        const uint64_t index = k == 0 ? first : (from_s + k - 1) % WHEEL_SLOTS;
        if (k > 0 && index == first) continue;
        std::vector<Room*>& slot = wheel_[index];
        if (slot.empty()) continue;
        visiting_.clear();
        visiting_.swap(slot);
        for (Room* room : visiting_) room->schedule.slot = NOT_SCHEDULED;
        wheel_entries_ -= visiting_.size();
        for (Room* room : visiting_) examine(*room, now_ms, due);
    }
    while (!overflow_.empty() && overflow_.begin()->first <= now_ms) {
        Room* room = overflow_.begin()->second;
        overflow_.erase(overflow_.begin());
        room->schedule.slot = NOT_SCHEDULED;
        examine(*room, now_ms, due);
    }
    std::sort(due.begin() + static_cast<std::ptrdiff_t>(first_new), due.end(),
              [](const Room* a, const Room* b) { return a->room_code < b->room_code; });
}

bool RoomTable::examined_at(const Room& room, uint64_t now_ms) const {
    const ScheduleEntry& s = room.schedule;
    if (s.slot == IN_OVERFLOW) return s.due_ms <= now_ms;
    if (s.slot >= WHEEL_SLOTS) return false;
    const uint64_t to_s = std::max(now_ms / 1000, cursor_s_);
    if (to_s - cursor_s_ + 1 >= WHEEL_SLOTS) return true;
    // The second this slot stands for: the one in [cursor, cursor + span) with its index.
    const uint64_t offset = (s.slot + WHEEL_SLOTS - cursor_s_ % WHEEL_SLOTS) % WHEEL_SLOTS;
    return cursor_s_ + offset <= to_s;
}

}  // namespace quorvane
