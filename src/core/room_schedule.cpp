// The expiry schedule of the room table: a hashed wheel of one-second slots
// plus an ordered overflow for rooms due beyond the wheel's span. An expiry
// takes only the slots of the seconds that have passed since the last one, so
// its cost follows what is due (and what moved), not how many rooms exist;
// and it takes them whole, so that the rooms in them are examined in slices
// afterwards rather than all at the moment the expiry begins.

#include <algorithm>
#include <limits>

#include "core/room_table.hpp"

#include "protocol/messages.hpp"
#include "stats/game_stats.hpp"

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
    uint64_t due = passed_from(room.created_ms, limits_.max_age_ms);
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
    rescheduling_ = !rooms_.empty();
    rescheduled_up_to_.clear();
}

bool RoomTable::reschedule_some(size_t budget) {
    if (!rescheduling_) return false;
    auto it = rooms_.upper_bound(rescheduled_up_to_);
    for (; it != rooms_.end() && budget > 0; ++it, --budget) {
        // A room that awaits expiry is scheduled by its examination.
        if (!awaiting_expiry(it->second)) schedule(it->second);
        rescheduled_up_to_ = it->first;
    }
    rescheduling_ = it != rooms_.end();
    return rescheduling_;
}

void RoomTable::schedule(Room& room) {
    unschedule(room);
    RoomPlaces::Schedule& s = room.places.schedule;
    s.due_ms = earliest_due_ms(room);
    // A time before the cursor (a clock that went back) is looked at with the cursor's second.
    const uint64_t second = std::max(s.due_ms / 1000, cursor_s_);
    if (second - cursor_s_ >= WHEEL_SLOTS) {
        s.slot = IN_OVERFLOW;
        overflow_.emplace(s.due_ms, &room);
        return;
    }
    s.slot = static_cast<uint32_t>(second % WHEEL_SLOTS);
    s.round = rounds_[s.slot];
    std::vector<Room*>& slot = wheel_[s.slot];
    s.position = static_cast<uint32_t>(slot.size());
    slot.push_back(&room);
    ++wheel_entries_;
}

void RoomTable::unschedule(Room& room) {
    RoomPlaces::Schedule& s = room.places.schedule;
    if (s.slot == IN_OVERFLOW) {
        overflow_.erase({s.due_ms, &room});
    } else if (s.slot < WHEEL_SLOTS) {
        // The wheel's slot, or the rooms taken from it by an expiry still open.
        const bool wheel = in_wheel(s);
        std::vector<Room*>& slot = wheel ? wheel_[s.slot] : taken_[s.slot];
        Room* last = slot.back();
        slot[s.position] = last;
        last->places.schedule.position = s.position;
        slot.pop_back();
        if (wheel) --wheel_entries_;
    }
    s.slot = NOT_SCHEDULED;
}

void RoomTable::begin_expiry(uint64_t now_ms) {
    // The caller has closed the last expiry (examined every room it fixed);
    // a rescheduling still open is finished here.
    while (reschedule_some(std::numeric_limits<size_t>::max())) {
    }
    const uint64_t now_s = now_ms / 1000;
    const uint64_t from_s = cursor_s_;
    const uint64_t to_s = std::max(now_s, cursor_s_);
    const uint64_t seconds = std::min<uint64_t>(to_s - from_s + 1, WHEEL_SLOTS);
    // Rooms put back from here on go to the slots' next round, the slot of
    // `to_s` included, and are looked at by the next expiry.
    cursor_s_ = to_s;
    taken_slots_.clear();
    for (uint64_t k = 0; k < seconds; ++k) {
        const auto index = static_cast<uint32_t>((from_s + k) % WHEEL_SLOTS);
        if (wheel_[index].empty()) continue;
        wheel_entries_ -= wheel_[index].size();
        taken_[index].swap(wheel_[index]);
        ++rounds_[index];
        taken_slots_.push_back(index);
    }
    expiry_open_ = true;
    verdicts_in_force_ = false;
    expiry_now_ms_ = now_ms;
    expiry_limits_ = limits_;
}

bool RoomTable::awaiting_expiry(const Room& room) const {
    if (!expiry_open_) return false;
    const RoomPlaces::Schedule& s = room.places.schedule;
    if (s.slot == IN_OVERFLOW) return s.due_ms <= expiry_now_ms_;
    return s.slot < WHEEL_SLOTS && s.round != rounds_[s.slot];
}

const Room* RoomTable::next_awaiting() {
    if (!expiry_open_) return nullptr;
    while (!taken_slots_.empty()) {
        const std::vector<Room*>& slot = taken_[taken_slots_.back()];
        if (!slot.empty()) return slot.back();
        taken_slots_.pop_back();
    }
    if (!overflow_.empty() && overflow_.begin()->first <= expiry_now_ms_) return overflow_.begin()->second;
    expiry_open_ = false;
    return nullptr;
}

RoomTable::Verdict RoomTable::examine(const Room& room) {
    if (!judge(room)) return {};
    return take_verdict(room);
}

RoomTable::Verdict RoomTable::rule(const Room& room) const {
    Verdict verdict;
    const uint64_t now = expiry_now_ms_;
    const ExpiryLimits& limits = expiry_limits_;
    // The first case that holds, as the rule states them.
    if (age_ms(now, room.created_ms) > limits.max_age_ms) {
        verdict.what = Verdict::too_old;
    } else if (!room.host_gone && !room.members.empty() &&
               age_ms(now, room.members.front().last_seen_ms) > limits.host_ms) {
        verdict.what = Verdict::host_silent;
    } else {
        for (size_t i = 1; i < room.members.size(); ++i) {
            if (times_out(room.members[i])) verdict.slots.push_back(room.members[i].slot);
        }
        if (!verdict.slots.empty()) verdict.what = Verdict::timed_out;
    }
    return verdict;
}

bool RoomTable::times_out(const Member& member) const {
    return age_ms(expiry_now_ms_, member.last_seen_ms) > expiry_limits_.member_ms;
}

bool RoomTable::judge(const Room& view) {
    Room& room = own(view);
    if (judged(room)) return true;
    const Verdict verdict = rule(room);
    // Back into the schedule: a room that is due goes to the cursor's slot,
    // where what its removals leave of it is looked at by the next expiry.
    schedule(room);
    if (verdict.what == Verdict::none) return false;
    const Kept kept = foresee(room, verdict);
    room.places.verdict_place = static_cast<uint32_t>(verdicts_.size());
    count_departing(kept, +1);
    if (kept.room_goes && (room.flags & RoomFlags::public_) != 0 && (room.flags & RoomFlags::open) != 0) {
        mark_listed(room, true);
    }
    verdicts_.push_back(kept);
    return true;
}

RoomTable::Verdict RoomTable::take_verdict(const Room& view) {
    Room& room = own(view);
    if (!judged(room)) return {};
    const uint32_t place = room.places.verdict_place;
    const Kept kept = verdicts_[place];
    count_departing(kept, -1);
    // A room to go keeps its list entry marked: the caller removes it at once.
    if (place + 1 != verdicts_.size()) {
        verdicts_[place] = verdicts_.back();
        verdicts_[place].room->places.verdict_place = place;
    }
    verdicts_.pop_back();
    room.places.verdict_place = NO_VERDICT;
    // Unchanged since it was judged, the room gets the same verdict from the rule.
    return rule(room);
}

RoomTable::Kept RoomTable::foresee(Room& room, const Verdict& verdict) const {
    Kept kept;
    kept.room = &room;
    kept.what = verdict.what;
    switch (verdict.what) {
        case Verdict::too_old:
            kept.room_goes = true;
            break;
        case Verdict::host_silent:
            // A host leaving an open room, or one without members, closes it; a running game goes on.
            kept.room_goes = (room.flags & RoomFlags::open) != 0 || room.members.size() < 2 || room.host_gone;
            break;
        case Verdict::timed_out: {
            // Members leave in the verdict's order; a hostless room closes once fewer than two entries are left.
            size_t left = room.members.size();
            for (size_t k = 0; k < verdict.slots.size(); ++k) {
                --left;
                ++kept.members_gone;
                if (room.host_gone && left < 2) {
                    kept.room_goes = true;
                    break;
                }
            }
            break;
        }
        case Verdict::none:
            break;
    }
    return kept;
}

void RoomTable::count_departing(const Kept& kept, int sign) {
    const Room& room = *kept.room;
    auto add = [sign](auto& count) { count = sign > 0 ? count + 1 : count - 1; };
    auto leaves = [&](const Member& m, bool host) {
        add(departing_.players);
        clients_.change_departing(m.endpoint.address, sign, host ? sign : 0);
    };
    if (kept.room_goes) {
        add(departing_.rooms);
        if ((room.flags & RoomFlags::public_) != 0 && (room.flags & RoomFlags::open) != 0) {
            add(departing_.tallies.public_rooms);
        }
        add(room.game_started ? departing_.tallies.games_running : departing_.tallies.lobbies_open);
        const uint64_t played_s = (std::max(expiry_now_ms_, room.game_started_ms) - room.game_started_ms) / 1000;
        if (room.game_started && played_s >= MIN_TIMED_GAME_S) {
            // As the room's closing times its game: ended at the expiry's time, capped.
            const uint64_t seconds = std::min(played_s, MAX_TIMED_GAME_S);
            add(departing_.games_ended);
            departing_.game_seconds = sign > 0 ? departing_.game_seconds + seconds : departing_.game_seconds - seconds;
        }
        for (size_t i = room.host_gone ? 1 : 0; i < room.members.size(); ++i) leaves(room.members[i], i == 0);
    } else if (kept.what == Verdict::host_silent) {
        leaves(room.members.front(), true);
    } else {
        // The first members_gone of the members that time out, in the room's order.
        size_t left_to_count = kept.members_gone;
        for (size_t i = 1; i < room.members.size() && left_to_count > 0; ++i) {
            if (!times_out(room.members[i])) continue;
            leaves(room.members[i], false);
            --left_to_count;
        }
    }
}

void RoomTable::mark_listed(Room& room, bool departing) { listable_.set_departing(room.places.list_place, departing); }

RoomTallies RoomTable::tallies_seen() const {
    if (!verdicts_in_force_) return tallies_;
    RoomTallies seen = tallies_;
    seen.public_rooms -= departing_.tallies.public_rooms;
    seen.lobbies_open -= departing_.tallies.lobbies_open;
    seen.games_running -= departing_.tallies.games_running;
    return seen;
}

size_t RoomTable::members_seen(const Room& room) const {
    if (!verdicts_in_force_ || !judged(room)) return room.members.size();
    const Kept& kept = verdicts_[room.places.verdict_place];
    return kept.room_goes ? 0 : room.members.size() - kept.members_gone;
}

bool RoomTable::examined_at(const Room& room, uint64_t now_ms) const {
    const RoomPlaces::Schedule& s = room.places.schedule;
    if (awaiting_expiry(room)) return true;
    if (s.slot == IN_OVERFLOW) return s.due_ms <= now_ms;
    if (s.slot >= WHEEL_SLOTS) return false;
    const uint64_t to_s = std::max(now_ms / 1000, cursor_s_);
    if (to_s - cursor_s_ + 1 >= WHEEL_SLOTS) return true;
    // The second this slot stands for: the one in [cursor, cursor + span) with its index.
    const uint64_t offset = (s.slot + WHEEL_SLOTS - cursor_s_ % WHEEL_SLOTS) % WHEEL_SLOTS;
    return cursor_s_ + offset <= to_s;
}

}  // namespace quorvane
