#pragma once
// The room state and every index over it: the rooms by code, the member index
// (endpoint -> place), the list index of public and open rooms, the tallies,
// the expiry schedule, and (through the ClientTable) the per-address
// membership counts. Rooms change only through the operations below, and each
// keeps every index exact; lookups hand out read-only views.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include "core/client_table.hpp"
#include "core/member_index.hpp"
#include "core/records.hpp"
#include "net/endpoint.hpp"
#include "protocol/messages.hpp"

namespace quorvane {

// Running counts kept where rooms change, so that reports never walk the rooms.
struct RoomTallies {
    uint32_t public_rooms = 0;   // public and open
    uint32_t lobbies_open = 0;   // game not started
    uint32_t games_running = 0;  // game started
};

struct MemberLookup {
    const Room* room = nullptr;
    const Member* member = nullptr;
    explicit operator bool() const { return member != nullptr; }
};

// The limits of expiry in ms: a room falls due once its age, its attached
// host's silence or a member's silence is strictly greater than its limit.
struct ExpiryLimits {
    uint64_t host_ms = 0;
    uint64_t member_ms = 0;
    uint64_t max_age_ms = 0;
    friend bool operator==(const ExpiryLimits&, const ExpiryLimits&) = default;
};

// Copies what a host announces in `announcement` onto `room` (not its game
// version, session, houses or endpoints).
void apply_announcement(Room& room, const HostRoom& announcement);

class RoomTable {
public:
    using Rooms = RoomMap;

    // Seconds per slot of the expiry wheel is one; the wheel spans this many.
    static constexpr uint32_t WHEEL_SLOTS = 4096;

    // `clients` holds the per-address counts this table keeps; it must outlive the table.
    explicit RoomTable(ClientTable& clients)
        : clients_(clients), rooms_(Rooms::allocator_type(&room_nodes_)), wheel_(WHEEL_SLOTS), rounds_(WHEEL_SLOTS, 0), taken_(WHEEL_SLOTS) {}
    RoomTable(const RoomTable&) = delete;
    RoomTable& operator=(const RoomTable&) = delete;

    // ---- lookups ----
    size_t size() const { return rooms_.size(); }
    bool empty() const { return rooms_.empty(); }
    const Room* find(std::string_view code) const;
    bool contains(std::string_view code) const { return find(code) != nullptr; }
    // The room with `code`; throws std::out_of_range when there is none.
    const Room& at(std::string_view code) const;
    // One probe of the member index, then the room's members.
    MemberLookup find_member(const Endpoint& endpoint) const;
    // The place the member index gives `endpoint`; nullopt when it has none.
    std::optional<MemberRef> member_ref(const Endpoint& endpoint) const;
    size_t players() const { return member_index_.size(); }  // attached hosts and members
    const RoomTallies& tallies() const { return tallies_; }
    const ListableIndex& listable() const { return listable_; }
    // Every room in ascending room code, for enumeration (a dump, a check).
    const Rooms& records() const { return rooms_; }
    Rooms::const_iterator begin() const { return rooms_.begin(); }
    Rooms::const_iterator end() const { return rooms_.end(); }

    // ---- operations ----
    // The secret that spreads endpoints over the member index; before the first room.
    void set_index_key(uint64_t key) { member_index_.set_hash_key(key); }
    // Takes the limits of expiry; when they change, every room is scheduled
    // again in slices (reschedule_some).
    void set_limits(const ExpiryLimits& limits);
    // Adds a room under its (free) code whose `members` hold only its host
    // (slot 0); assigns next_slot and list_seq. The host's address must have a client record.
    const Room& create(Room fresh);
    // A host update: the announced fields, the houses while the game has not
    // started, the host's private endpoints and its time stamp.
    void update_host(const Room& room, const HostRoom& announcement, uint64_t now_ms);
    // Adds `joiner` under the room's next slot; the address must have a client record.
    const Member& add_member(const Room& room, Member joiner);
    // Removes the member (not the host) with `slot`; false when there is none.
    bool remove_member(const Room& room, uint8_t slot);
    // The host leaves a running game: its entry stays, detached, under slot 0.
    void detach_host(const Room& room);
    // The hot path: writes the member's time stamp, nothing else (a stamp
    // earlier than the last one, which only a clock going back writes, also
    // schedules the room again).
    void refresh(const Room& room, const Member& member, uint64_t now_ms);
    // A repeated join: the member's time stamp and private endpoints.
    void refresh_member(const Room& room, const Member& member, std::vector<Endpoint> private_endpoints,
                        uint64_t now_ms);
    // An attached member (the host included) moves to `to`, an endpoint in no
    // room: the member index entry and the per-address counts follow it, its
    // private endpoints are replaced and its time stamp is refreshed; its slot,
    // relay buckets and the room's game stay. `to`'s address must have a client record.
    void move_member(const Room& room, const Member& member, const Endpoint& to,
                     std::vector<Endpoint> private_endpoints, uint64_t now_ms);
    // Marks the game started when it has not and the room is closed; true when it did now.
    bool start_game(const Room& room, uint64_t now_ms);
    // Removes the room and every index entry of it; `room` is gone afterwards.
    void remove(const Room& room);
    // Adds rooms as recorded (codes, slots, stamps and flags kept) and
    // recomputes every index from them; with `counts` recount the per-address
    // counts too (client records are created where missing), with
    // as_recorded they are taken to be in the client table already (a
    // checked state's client records hold its rooms' counts). A room whose
    // code is taken or that has no host entry is skipped; returns the number
    // added. A large restore builds the list index on threads of its own.
    size_t restore(std::vector<Room> records, uint64_t now_ms, RestoredCounts counts = RestoredCounts::recount);

    // ---- housekeeping ----
    // Expiry in slices. begin_expiry fixes the rooms that may be due at
    // `now_ms`: the schedule's slots of the seconds that have passed, taken
    // whole in O(slots) without touching a room. Until each has been looked
    // at (next_awaiting and examine, or a lookup that meets it), such a room
    // awaits expiry; examine judges it by `now_ms` and the limits of that
    // moment, whatever time it is looked at.
    void begin_expiry(uint64_t now_ms);
    bool expiry_open() const { return expiry_open_; }
    uint64_t expiry_now_ms() const { return expiry_now_ms_; }
    // True while `room` was fixed by begin_expiry and has not been examined.
    bool awaiting_expiry(const Room& room) const;
    // A room that still awaits expiry; null when none is left (the expiry is then closed).
    const Room* next_awaiting();
    // What the rule does to an awaiting room at the expiry's time; the room
    // leaves the awaiting set (and is put back in the schedule) either way.
    struct Verdict {
        enum Case : uint8_t { none, timed_out, too_old, host_silent } what = none;
        std::vector<uint8_t> slots;  // timed_out: the members' slots, in the room's order
    };
    // judge, then take_verdict: the verdict to apply at once.
    Verdict examine(const Room& room);

    // ---- the verdicts of an expiry, and what answers see ----
    // An expiry judges its rooms first, in slices, changing nothing an answer
    // sees; the verdicts are then put in force at one instant, after which
    // every answer treats the judged rooms and members as gone although the
    // verdicts are applied (log lines, index removals) in slices afterwards.
    //
    // Judges an awaiting room by the expiry's time and limits: the room leaves
    // the awaiting set (and is put back in the schedule), and a verdict other
    // than none is kept, with what it takes away summed in the pending totals,
    // until take_verdict. True when the room has a verdict kept. The room must
    // not change until its verdict is taken (a lookup meeting it settles it first).
    bool judge(const Room& room);
    bool judged(const Room& room) const { return room.places.verdict_place != NO_VERDICT; }
    // A room that a datagram or a join reaching it settles first: one that
    // awaits expiry or has been judged.
    bool unsettled(const Room& room) const { return awaiting_expiry(room) || judged(room); }
    // A judged room whose verdict awaits taking; null when none is left.
    const Room* next_judged() const { return verdicts_.empty() ? nullptr : verdicts_.back().room; }
    // Takes the kept verdict of a judged room out of the pending totals; the
    // caller applies it at once.
    Verdict take_verdict(const Room& room);
    // From here on, answers treat the judged rooms as gone: O(1). Until the
    // next begin_expiry.
    void enforce_verdicts() { verdicts_in_force_ = true; }
    bool verdicts_in_force() const { return verdicts_in_force_; }
    // What the judged rooms take away, summed.
    struct Departing {
        size_t rooms = 0;
        size_t players = 0;
        RoomTallies tallies;
        // The started games the departing rooms end, and their seconds played by the expiry's time.
        uint64_t games_ended = 0;
        uint64_t game_seconds = 0;
    };
    const Departing& departing() const { return departing_; }
    // The figures as answers see them: without what verdicts in force take away.
    size_t rooms_seen() const { return size() - (verdicts_in_force_ ? departing_.rooms : 0); }
    size_t players_seen() const { return players() - (verdicts_in_force_ ? departing_.players : 0); }
    RoomTallies tallies_seen() const;
    // The games that verdicts in force end, and their seconds: the status
    // report counts them with the ones already timed.
    uint64_t games_ending_seen() const { return verdicts_in_force_ ? departing_.games_ended : 0; }
    uint64_t game_seconds_ending_seen() const { return verdicts_in_force_ ? departing_.game_seconds : 0; }
    // Listed rooms, and the one at `order` among them, as answers see them.
    size_t listed_seen() const { return listable_.count(verdicts_in_force_); }
    ListableIndex::const_iterator listed_at(size_t order) const {
        return listable_.find_by_order(order, verdicts_in_force_);
    }
    // Whether a list entry is a room answers treat as gone.
    bool gone_to_answers(const ListableIndex::const_iterator& entry) const {
        return verdicts_in_force_ && entry->second.departing;
    }
    // A room's members (the host's entry included) as answers see them.
    size_t members_seen(const Room& room) const;
    // An address's memberships and hosted rooms as answers see them.
    int32_t memberships_seen(const Client& client) const {
        return client.memberships - (verdicts_in_force_ ? client.departing_memberships : 0);
    }
    int32_t hosted_seen(const Client& client) const {
        return client.hosted_rooms - (verdicts_in_force_ ? client.departing_hosted : 0);
    }

    // The limits of expiry changed: every room is scheduled again, in slices
    // of reschedule_some, so that a reload never pauses anything. Until that
    // is done a room may sit later than its due time under the new limits;
    // begin_expiry finishes it first.
    bool rescheduling() const { return rescheduling_; }
    // Schedules up to `budget` rooms again; false once every room has been.
    bool reschedule_some(size_t budget);
    const ExpiryLimits& limits() const { return limits_; }

    // The first time at which a limit of `room` is passed.
    uint64_t earliest_due_ms(const Room& room) const;
    // True when begin_expiry at `now_ms` would fix `room`.
    bool examined_at(const Room& room, uint64_t now_ms) const;

    // Recounts every index (member index, per-address counts, tallies, list
    // index, schedule) from the rooms; empty when all agree, else the first
    // disagreement. For tests and the fuzz target: O(rooms + clients).
    std::string fault() const;

private:
    static constexpr uint32_t NOT_SCHEDULED = RoomPlaces::NOT_SCHEDULED;
    static constexpr uint32_t IN_OVERFLOW = 0xFFFFFFFEu;
    static constexpr uint32_t NO_VERDICT = RoomPlaces::NO_VERDICT;

    // A kept verdict, and what it takes away. The room does not change until
    // its verdict is taken, so the rule gives the same verdict again then:
    // only what answers need is kept.
    struct Kept {
        Room* room = nullptr;
        Verdict::Case what = Verdict::none;
        bool room_goes = false;     // applied, it removes the room
        uint8_t members_gone = 0;   // else: the members it removes (a detached host stays as an entry)
    };
    // The rule at the expiry's time and limits.
    Verdict rule(const Room& room) const;
    bool times_out(const Member& member) const;
    // What the verdict does to `room`, as the departures apply it: which
    // members leave, and whether the room closes.
    Kept foresee(Room& room, const Verdict& verdict) const;
    // Adds (`sign` 1) or takes away (-1) what `kept` takes away to the
    // pending totals and the per-address departing counts.
    void count_departing(const Kept& kept, int sign);
    // Marks a list entry as departing or not, counted again in every node above it.
    void mark_listed(Room& room, bool departing);

    // The table owns every Room and Member non-const; lookups hand out const
    // views so that only these operations change them. A view of a room in
    // the table leads back to the record through the room's place in it, a
    // view of a member through its position in its room.
    Room& own(const Room& view) { return view.places.table_place->second; }
    static Member& own(Room& room, const Member& view) {
        return room.members[static_cast<size_t>(&view - room.members.data())];
    }
    void index_member(const Room& room, const Member& member, bool host);
    void unindex_member(const Room& room, const Member& member, bool host);
    // `list` false: the caller puts the room into the list index itself.
    void tally(const Room& room, bool list = true);
    void untally(const Room& room);
    void schedule(Room& room);
    void unschedule(Room& room);
    // The list index of a restore: the rooms' entries into `index` (and their
    // places), and a large one built in pieces on several threads.
    using ListableRoom = std::pair<ListableKey, Room*>;
    static void insert_listable(ListableIndex& index, std::span<const ListableRoom> rooms);
    static std::vector<ListableIndex> build_list_pieces(std::vector<ListableRoom>& listable);
    bool in_wheel(const RoomPlaces::Schedule& s) const { return s.slot < WHEEL_SLOTS && s.round == rounds_[s.slot]; }

    ClientTable& clients_;
    NodeReserve room_nodes_;  // before rooms_, which takes from it
    Rooms rooms_;
    MemberIndex member_index_;  // endpoint_key -> membership
    // Public and open rooms, newest first, as an order-statistic tree so that
    // a page at any start costs O(log n + page).
    ListableIndex listable_;
    RoomTallies tallies_;
    uint64_t next_list_seq_ = 0;

    // The expiry schedule: a hashed wheel of one-second slots, each room in the
    // slot of the second of its earliest due time, or in `overflow_` when that
    // second is WHEEL_SLOTS or more past the cursor. A refresh only moves a
    // stamp, so a room may sit earlier than its due time; it is put back when
    // its slot is visited. Every slot holds rooms of one second in
    // [cursor_s_, cursor_s_ + WHEEL_SLOTS). begin_expiry moves a due slot's
    // rooms to `taken_` and starts the slot's next round, so a room whose
    // round is behind its slot's awaits expiry, at its position in taken_.
    ExpiryLimits limits_;
    std::vector<std::vector<Room*>> wheel_;
    std::vector<uint32_t> rounds_;                  // per slot
    std::vector<std::vector<Room*>> taken_;         // per slot: its rooms awaiting expiry
    std::vector<uint32_t> taken_slots_;             // the slots of taken_ that may hold rooms
    std::set<std::pair<uint64_t, Room*>> overflow_;  // (due_ms, room)
    uint64_t cursor_s_ = 0;  // the earliest second a slot may stand for
    size_t wheel_entries_ = 0;  // rooms in the wheel's slots
    bool expiry_open_ = false;
    uint64_t expiry_now_ms_ = 0;
    ExpiryLimits expiry_limits_;  // the limits at begin_expiry
    bool rescheduling_ = false;
    // The kept verdicts, each room knowing its place; in blocks, so that a
    // million of them never move at once as they grow.
    std::deque<Kept> verdicts_;
    Departing departing_;
    bool verdicts_in_force_ = false;
    std::string rescheduled_up_to_;  // the rooms with codes up to here have been scheduled again
};

}  // namespace quorvane
