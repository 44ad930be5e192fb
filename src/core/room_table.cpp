// The operations of the room table and the recount that checks them.

#include "core/room_table.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <stdexcept>
#include <thread>

#include "protocol/messages.hpp"
#include "stats/game_stats.hpp"

namespace quorvane {

namespace {

bool is_listable(const Room& room) {
    return (room.flags & RoomFlags::public_) != 0 && (room.flags & RoomFlags::open) != 0;
}

ListableKey listable_key(const Room& room) { return {room.created_ms, room.list_seq}; }

}  // namespace

void apply_announcement(Room& room, const HostRoom& a) {
    room.flags = a.flags;
    room.password_hash = (a.flags & RoomFlags::has_password) != 0 ? a.password_hash : 0;
    room.mode = a.mode;
    room.player_count = a.player_count;
    room.max_players = std::max<uint8_t>(a.max_players, 2);
    room.title = a.title;
    room.map = a.map;
    room.details = a.details;
}

const Room* RoomTable::find(std::string_view code) const {
    const auto found = rooms_.find(code);
    return found == rooms_.end() ? nullptr : &found->second;
}

const Room& RoomTable::at(std::string_view code) const {
    const Room* room = find(code);
    if (room == nullptr) throw std::out_of_range("no room " + std::string(code));
    return *room;
}

MemberLookup RoomTable::find_member(const Endpoint& endpoint) const {
    const MemberIndex::Place place = member_index_.find(endpoint_key(endpoint));
    if (place.room == nullptr) return {};
    for (const Member& member : place.room->members) {
        if (member.slot == place.slot) return MemberLookup{place.room, &member};
    }
    return {};
}

std::optional<MemberRef> RoomTable::member_ref(const Endpoint& endpoint) const {
    const MemberIndex::Place place = member_index_.find(endpoint_key(endpoint));
    if (place.room == nullptr) return std::nullopt;
    return MemberRef{place.room->room_code, place.slot};
}

void RoomTable::index_member(const Room& room, const Member& member, bool host) {
    member_index_.put(endpoint_key(member.endpoint), &room, member.slot);
    clients_.change_counts(member.endpoint.address, +1, host ? +1 : 0);
}

void RoomTable::unindex_member(const Room& room, const Member& member, bool host) {
    // Only an entry that still names this place is this member's.
    member_index_.erase_if_at(endpoint_key(member.endpoint), &room, member.slot);
    clients_.change_counts(member.endpoint.address, -1, host ? -1 : 0);
}

void RoomTable::tally(const Room& room, bool list) {
    if (is_listable(room)) {
        ++tallies_.public_rooms;
        if (list) own(room).places.list_place = listable_.insert({listable_key(room), ListedRoom{room.room_code}}).first;
    }
    if (room.game_started) {
        ++tallies_.games_running;
    } else {
        ++tallies_.lobbies_open;
    }
}

void RoomTable::untally(const Room& room) {
    if (is_listable(room)) {
        --tallies_.public_rooms;
        listable_.erase(room.places.list_place);
    }
    if (room.game_started) {
        --tallies_.games_running;
    } else {
        --tallies_.lobbies_open;
    }
}

const Room& RoomTable::create(Room fresh) {
    // With no room scheduled the wheel may start at this time.
    if (rooms_.empty()) cursor_s_ = std::max(cursor_s_, fresh.created_ms / 1000);
    fresh.next_slot = 1;
    fresh.list_seq = next_list_seq_++;
    const std::string code = fresh.room_code;
    const Rooms::iterator place = rooms_.emplace(code, std::move(fresh)).first;
    Room& room = place->second;
    room.places.table_place = place;
    tally(room);
    index_member(room, room.members.front(), true);
    schedule(room);
    return room;
}

void RoomTable::update_host(const Room& view, const HostRoom& a, uint64_t now_ms) {
    Room& room = own(view);
    untally(room);
    apply_announcement(room, a);
    tally(room);
    if (!room.game_started && !a.player_houses.empty()) room.player_houses = a.player_houses;
    room.members.front().private_endpoints = a.private_endpoints;
    refresh(room, room.members.front(), now_ms);
}

const Member& RoomTable::add_member(const Room& view, Member joiner) {
    Room& room = own(view);
    joiner.slot = room.next_slot++;
    room.members.push_back(std::move(joiner));
    const Member& added = room.members.back();
    index_member(room, added, false);
    // A new stamp can make the room due before its scheduled time.
    if (earliest_due_ms(room) < room.places.schedule.due_ms) schedule(room);
    return added;
}

bool RoomTable::remove_member(const Room& view, uint8_t slot) {
    Room& room = own(view);
    if (room.members.size() < 2) return false;
    const auto it = std::find_if(room.members.begin() + 1, room.members.end(),
                                 [slot](const Member& m) { return m.slot == slot; });
    if (it == room.members.end()) return false;
    unindex_member(room, *it, false);
    room.members.erase(it);
    // Fewer stamps only make the room due later: its place stays valid.
    return true;
}

void RoomTable::detach_host(const Room& view) {
    Room& room = own(view);
    if (room.host_gone) return;
    unindex_member(room, room.members.front(), true);
    room.host_gone = true;
}

void RoomTable::refresh(const Room& room, const Member& view, uint64_t now_ms) {
    Room& owned = own(room);
    Member& member = own(owned, view);
    const bool earlier = now_ms < member.last_seen_ms;
    member.last_seen_ms = now_ms;
    if (earlier) schedule(owned);
}

void RoomTable::refresh_member(const Room& room, const Member& member, std::vector<Endpoint> private_endpoints,
                               uint64_t now_ms) {
    own(own(room), member).private_endpoints = std::move(private_endpoints);
    refresh(room, member, now_ms);
}

void RoomTable::move_member(const Room& view, const Member& member_view, const Endpoint& to,
                            std::vector<Endpoint> private_endpoints, uint64_t now_ms) {
    Room& room = own(view);
    Member& member = own(room, member_view);
    const bool host = member.slot == 0;
    if (host && room.host_gone) return;  // a detached host entry is in no index
    unindex_member(room, member, host);
    member.endpoint = to;
    member.private_endpoints = std::move(private_endpoints);
    index_member(room, member, host);
    refresh(room, member, now_ms);
}

bool RoomTable::start_game(const Room& view, uint64_t now_ms) {
    Room& room = own(view);
    if (room.game_started || (room.flags & RoomFlags::open) != 0) return false;
    untally(room);
    room.game_started = true;
    room.game_started_ms = now_ms;
    tally(room);
    return true;
}

void RoomTable::remove(const Room& view) {
    Room& room = own(view);
    // A room removed otherwise than by its verdict takes the verdict's share of the pending totals with it.
    if (judged(room)) take_verdict(room);
    unschedule(room);
    // A detached host entry no longer counts for its address and has no index entry.
    for (size_t i = room.host_gone ? 1 : 0; i < room.members.size(); ++i) {
        unindex_member(room, room.members[i], i == 0);
    }
    untally(room);
    rooms_.erase(room.places.table_place);
}

namespace {

// The list index of a large restore: the listable rooms, sorted in the
// index's order, inserted in pieces into trees of their own on several
// threads (an insert into this tree costs most of a microsecond), which are
// then joined in order, each join O(log n).
constexpr size_t LIST_PIECE_MIN = 12500;
constexpr unsigned LIST_THREADS_MAX = 8;
constexpr size_t ROOM_NODES_AHEAD_MIN = 20000;
constexpr size_t SCHEDULE_ASIDE_MIN = 20000;

using ListableRoom = std::pair<ListableKey, Room*>;

void sort_listable(std::vector<ListableRoom>& listable) {
    std::sort(listable.begin(), listable.end(),
              [](const ListableRoom& a, const ListableRoom& b) { return std::greater<ListableKey>()(a.first, b.first); });
}

}  // namespace

void RoomTable::insert_listable(ListableIndex& index, std::span<const ListableRoom> rooms) {
    for (const auto& [key, room] : rooms) room->places.list_place = index.insert({key, ListedRoom{room->room_code}}).first;
}

std::vector<ListableIndex> RoomTable::build_list_pieces(std::vector<ListableRoom>& listable) {
    sort_listable(listable);
    const size_t pieces = std::max<size_t>(
        1, std::min<size_t>({listable.size() / LIST_PIECE_MIN, LIST_THREADS_MAX,
                             std::max(1u, std::thread::hardware_concurrency())}));
    std::vector<ListableIndex> trees(pieces);
    const std::span<const ListableRoom> all(listable);
    const auto piece = [&](size_t i) {
        insert_listable(trees[i], all.subspan(all.size() * i / pieces, all.size() * (i + 1) / pieces -
                                                                          all.size() * i / pieces));
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < pieces; ++i) threads.emplace_back(piece, i);
    piece(0);
    for (std::thread& thread : threads) thread.join();
    return trees;
}

size_t RoomTable::restore(std::vector<Room> records, uint64_t now_ms, RestoredCounts counts) {
    size_t added = 0;
    size_t members = member_index_.size();
    for (const Room& record : records) members += record.members.size();
    member_index_.reserve(members);
    std::vector<ListableRoom> listable;
    std::vector<Room*> placed;
    placed.reserve(records.size());
    // A large restore's nodes allocated ahead, on several threads.
    if (records.size() >= ROOM_NODES_AHEAD_MIN) room_nodes_.expect(records.size());
    for (Room& record : records) {
        if (record.members.empty() || record.members.front().slot != 0) continue;
        // The state file's rooms come in ascending code: each one goes at the
        // end of the table, found without a search.
        const bool at_end = rooms_.empty() || std::prev(rooms_.end())->first < record.room_code;
        if (!at_end && rooms_.contains(record.room_code)) continue;
        if (rooms_.empty()) cursor_s_ = std::max(cursor_s_, now_ms / 1000);
        next_list_seq_ = std::max(next_list_seq_, record.list_seq + 1);
        std::string code = record.room_code;
        const Rooms::iterator place = at_end ? rooms_.emplace_hint(rooms_.end(), std::move(code), std::move(record))
                                             : rooms_.emplace(std::move(code), std::move(record)).first;
        Room& room = place->second;
        room.places.table_place = place;
        tally(room, false);
        if (is_listable(room)) listable.emplace_back(listable_key(room), &room);
        placed.push_back(&room);
        ++added;
    }
    room_nodes_.release();  // the nodes of rooms skipped
    // Into an empty list index a large one is built beside the member index
    // and the schedule: those threads write only the rooms' list places, and
    // the others read and write none of them.
    std::vector<ListableIndex> pieces;
    std::thread lister;
    const bool aside = listable_.empty() && listable.size() >= LIST_PIECE_MIN;
    if (aside) lister = std::thread([&] { pieces = build_list_pieces(listable); });
    // With the counts as recorded, the member index reads the members'
    // endpoints and writes only itself, and the schedule reads their stamps
    // and writes only itself and the rooms' schedule entries: a large
    // restore builds the two at once. The records the rooms were moved from
    // are freed there too, after the schedule: nothing reads them any more.
    const bool schedule_aside = counts == RestoredCounts::as_recorded && placed.size() >= SCHEDULE_ASIDE_MIN;
    std::thread scheduler;
    if (schedule_aside) {
        scheduler = std::thread([&] {
            for (Room* room : placed) schedule(*room);
            std::vector<Room>().swap(records);
        });
    }
    for (Room* room : placed) {
        for (size_t i = room->host_gone ? 1 : 0; i < room->members.size(); ++i) {
            const Member& member = room->members[i];
            if (counts == RestoredCounts::recount) {
                clients_.find_or_create(member.endpoint.address, now_ms);
                index_member(*room, member, i == 0);
            } else {
                member_index_.put(endpoint_key(member.endpoint), room, member.slot);
            }
        }
        if (!schedule_aside) schedule(*room);
    }
    if (scheduler.joinable()) scheduler.join();
    if (aside) {
        lister.join();
        for (ListableIndex& piece : pieces) listable_.join(piece);
    } else {
        // Listed in the list index's own order: each entry then lands beside
        // the one before, where the tree is already in the cache.
        sort_listable(listable);
        insert_listable(listable_, listable);
    }
    return added;
}

std::string RoomTable::fault() const {
    std::map<uint32_t, std::pair<int32_t, int32_t>> counts;  // address -> (memberships, hosted)
    RoomTallies counted;
    size_t attached = 0;
    size_t scheduled = 0;
    size_t judged_rooms = 0;
    for (const auto& [code, room] : rooms_) {
        if (room.room_code != code) return "room " + code + " under another key";
        if (&room.places.table_place->second != &room) return "room " + code + " does not know its place in the table";
        if (room.members.empty() || room.members.front().slot != 0) return "room " + code + " without its host entry";
        for (size_t i = room.host_gone ? 1 : 0; i < room.members.size(); ++i) {
            const Member& m = room.members[i];
            const MemberIndex::Place place = member_index_.find(endpoint_key(m.endpoint));
            if (place.room != &room || place.slot != m.slot) {
                return "room " + code + " slot " + std::to_string(m.slot) + " not indexed";
            }
            ++attached;
            ++counts[m.endpoint.address].first;
            if (i == 0) ++counts[m.endpoint.address].second;
        }
        if (is_listable(room)) {
            ++counted.public_rooms;
            const auto entry = listable_.find(listable_key(room));
            if (entry == listable_.end() || entry->second.code != code) return "room " + code + " not in the list index";
            if (room.places.list_place != entry) return "room " + code + " does not know its place in the list index";
        }
        ++(room.game_started ? counted.games_running : counted.lobbies_open);

        const RoomPlaces::Schedule& s = room.places.schedule;
        // Until a change of limits has reached it, a room may sit at the time the old limits gave it.
        const bool settled = !rescheduling_ || code <= rescheduled_up_to_;
        if (settled && s.due_ms > earliest_due_ms(room)) return "room " + code + " scheduled after it falls due";
        if (s.slot == IN_OVERFLOW) {
            // The room's place in the table, checked above, is the overflow's pointer to it.
            if (!overflow_.contains({s.due_ms, &room.places.table_place->second})) return "room " + code + " not in the overflow";
        } else {
            const std::vector<Room*>* slot = s.slot >= WHEEL_SLOTS ? nullptr : in_wheel(s) ? &wheel_[s.slot] : &taken_[s.slot];
            if (slot == nullptr || s.position >= slot->size() || (*slot)[s.position] != &room) {
                return "room " + code + " not where the schedule says";
            }
        }
        if (settled && !examined_at(room, earliest_due_ms(room))) {
            return "room " + code + " would be looked at after it falls due";
        }
        ++scheduled;
        if (judged(room)) {
            if (room.places.verdict_place >= verdicts_.size() || verdicts_[room.places.verdict_place].room != &room) {
                return "room " + code + " does not know its place among the verdicts";
            }
            ++judged_rooms;
        }
    }
    if (judged_rooms != verdicts_.size()) return "verdicts of rooms that are gone";
    if (!verdicts_.empty() && rescheduling_) return "verdicts kept while the schedule changes";
    // What the kept verdicts take away, counted again.
    Departing recount;
    std::map<uint32_t, std::pair<int32_t, int32_t>> departing_counts;  // address -> (memberships, hosted)
    size_t departing_listed = 0;
    for (const Kept& kept : verdicts_) {
        const Room& room = *kept.room;
        const Kept again = foresee(*kept.room, rule(room));
        if (again.what != kept.what || again.room_goes != kept.room_goes || again.members_gone != kept.members_gone) {
            return "room " + room.room_code + " foreseen otherwise than when judged";
        }
        auto leaves = [&](const Member& m, bool host) {
            ++recount.players;
            ++departing_counts[m.endpoint.address].first;
            if (host) ++departing_counts[m.endpoint.address].second;
        };
        if (kept.room_goes) {
            ++recount.rooms;
            if (is_listable(room)) {
                ++recount.tallies.public_rooms;
                ++departing_listed;
                if (!room.places.list_place->second.departing) return "room " + room.room_code + " to go is listed as staying";
            }
            ++(room.game_started ? recount.tallies.games_running : recount.tallies.lobbies_open);
            const uint64_t played_s = (std::max(expiry_now_ms_, room.game_started_ms) - room.game_started_ms) / 1000;
            if (room.game_started && played_s >= MIN_TIMED_GAME_S) {
                ++recount.games_ended;
                recount.game_seconds += std::min(played_s, MAX_TIMED_GAME_S);
            }
            for (size_t i = room.host_gone ? 1 : 0; i < room.members.size(); ++i) leaves(room.members[i], i == 0);
        } else if (kept.what == Verdict::host_silent) {
            leaves(room.members.front(), true);
        } else {
            const Verdict verdict = rule(room);
            for (size_t k = 0; k < kept.members_gone; ++k) {
                for (const Member& m : room.members) {
                    if (m.slot == verdict.slots[k] && m.slot != 0) leaves(m, false);
                }
            }
        }
    }
    if (recount.rooms != departing_.rooms || recount.players != departing_.players ||
        recount.tallies.public_rooms != departing_.tallies.public_rooms ||
        recount.tallies.lobbies_open != departing_.tallies.lobbies_open ||
        recount.tallies.games_running != departing_.tallies.games_running ||
        recount.games_ended != departing_.games_ended || recount.game_seconds != departing_.game_seconds) {
        return "pending totals differ from the kept verdicts";
    }
    if (listable_.count(false) - listable_.count(true) != departing_listed) {
        return "list index counts other rooms as departing";
    }
    for (const auto& [address, client] : clients_.records()) {
        const auto c = departing_counts.find(address);
        const std::pair<int32_t, int32_t> expected =
            c == departing_counts.end() ? std::pair<int32_t, int32_t>{} : c->second;
        if (client.departing_memberships != expected.first || client.departing_hosted != expected.second) {
            return "departing client counts of " + address_to_text(address);
        }
    }
    if (attached != member_index_.size()) return "member index holds stale entries";
    if (std::string index = member_index_.fault(); !index.empty()) return "member index: " + index;
    if (counted.public_rooms != listable_.size()) return "list index holds stale entries";
    if (counted.public_rooms != tallies_.public_rooms || counted.lobbies_open != tallies_.lobbies_open ||
        counted.games_running != tallies_.games_running) {
        return "tallies differ from a recount";
    }
    // Every room points at an entry that points back at it, so equal counts
    // leave no entry without its room.
    size_t taken = 0;
    for (const std::vector<Room*>& slot : taken_) taken += slot.size();
    if (taken > 0 && !expiry_open_) return "rooms left awaiting a closed expiry";
    if (wheel_entries_ + taken + overflow_.size() != scheduled) return "schedule holds stale entries";

    for (const auto& [address, client] : clients_.records()) {
        const auto c = counts.find(address);
        const std::pair<int32_t, int32_t> expected = c == counts.end() ? std::pair<int32_t, int32_t>{} : c->second;
        if (client.memberships != expected.first || client.hosted_rooms != expected.second) {
            return "client counts of " + address_to_text(address);
        }
    }
    for (const auto& [address, unused] : counts) {
        if (clients_.find(address) == nullptr) return "no client record for " + address_to_text(address);
    }
    return clients_.fault();
}

}  // namespace quorvane
