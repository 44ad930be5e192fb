#pragma once
// The rendezvous core. Pure: datagrams and times in, datagrams out. It never
// touches a socket or reads the monotonic clock; `now_ms` is the main loop's
// monotonic time in milliseconds.

#include <algorithm>
#include <cstdint>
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

#include "config/settings.hpp"
#include "core/chunked_vector.hpp"
#include "core/client_table.hpp"
#include "core/prefix_budget.hpp"
#include "core/random_source.hpp"
#include "core/records.hpp"
#include "core/room_table.hpp"
#include "net/token_bucket.hpp"
#include "net/endpoint.hpp"
#include "protocol/messages.hpp"
#include "stats/game_stats.hpp"

namespace quorvane {

// Takes one log line without prefix or line end.
using LogSink = std::function<void(const std::string&)>;

inline constexpr size_t ROOM_LIST_PAGE = 16;
inline constexpr int ROOM_CODE_ATTEMPTS = 100;
inline constexpr size_t TOP_LIST_LENGTH = 10;

struct CounterSnapshot {
    uint64_t uptime_s = 0;
    uint32_t rooms = 0;
    uint32_t public_rooms = 0;
    uint32_t players = 0;
    uint64_t relay_packets = 0;
    uint64_t relay_bytes = 0;
    uint64_t relay_dropped = 0;
    uint64_t rooms_created = 0;
    uint64_t joins = 0;
    uint64_t refused_joins = 0;
    uint64_t rate_limited = 0;
    uint32_t lobbies_open = 0;
    uint32_t games_running = 0;
};

// The expiry limits of `settings` in ms (negative settings count as 0).
ExpiryLimits expiry_limits(const Settings& settings);

struct StateImage;

class Server {
public:
    // `seed` 0 draws room codes and ids from the kernel's cryptographic
    // generator; any other value makes them reproducible (tests).
    Server(Settings settings, uint64_t seed);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Processes one received datagram; appends the answers to `out` in send order.
    void handle_datagram(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                         std::vector<OutgoingDatagram>& out);
    // Once-a-second expiry and housekeeping, whole: begin_tick and every
    // slice of housekeeping that follows, at once (tests, the fuzz target).
    // Costs what has come due.
    void tick(uint64_t now_ms);
    // The expiry of `now_ms` in slices. Fixes the rooms that may be due, in
    // O(schedule slots) without touching one, and returns true. Housekeeping
    // then works in two stages:
    // - judging: every fixed room is judged by `now_ms` (whether it goes, and
    //   which of its members time out) without changing anything an answer
    //   sees, and what the verdicts take away is summed. Answers still see the
    //   state before the tick.
    // - applying: at one instant (O(1)) the verdicts take effect for every
    //   answer: the room list, the status report's and the metrics' figures,
    //   the server-full check and the per-address limits treat the judged
    //   rooms and members as gone. The verdicts are then applied in slices
    //   (removals, log lines in the rule's order, as a whole tick writes them).
    // So a tick takes effect when its judging ends, as if its timer had fired
    // that much later (a few hundred ms at most at a million rooms) but judged
    // by its own time. In either stage a datagram or join that reaches a room
    // still awaiting its judgement or its verdict settles the room first.
    // False when housekeeping is still pending, or when the limits have just
    // changed (their rescheduling starts; ask again once housekeeping is done).
    bool begin_tick(uint64_t now_ms);
    // Up to `budget` steps (a room examined or scheduled again, a log line, a
    // client record pruned) of what begin_tick or a change of limits left;
    // true while work remains. Meant for the gaps between receive batches.
    bool housekeeping(size_t budget);
    bool housekeeping_pending() const { return expiry_phase_ != ExpiryPhase::idle || rooms_.rescheduling(); }
    // The plain-text status report.
    std::string status_text(uint64_t now_ms);
    CounterSnapshot counters_snapshot(uint64_t now_ms) const;

    // ---- what the process connects ----
    // Takes the log lines; empty: nothing is logged.
    void set_log_sink(LogSink sink) { log_sink_ = std::move(sink); }
    const LogSink& log_sink() const { return log_sink_; }
    // Unix seconds, from the caller's clock (the process gives it the system
    // clock): the core reads no clock of its own. Empty: 0, the epoch.
    void set_wall_clock(std::function<int64_t()> clock) { wall_clock_ = std::move(clock); }

    // ---- settings ----
    const Settings& settings() const { return settings_; }
    // A reload's settings. A change of the expiry limits takes effect at the
    // next begin_tick, which schedules every room again in slices first.
    void set_settings(Settings settings) { settings_ = std::move(settings); }

    // ---- read-only views ----
    const RoomTable& rooms() const { return rooms_; }  // the rooms and every index over them
    // The client records.
    const ClientTable& clients() const { return clients_; }
    // The running counts; the handlers keep them.
    const ServerCounters& counters() const { return counters_; }
    const RandomSource& rng() const { return rng_; }  // room codes and ids
    const TokenBucket& relay_total_bucket() const { return relay_total_bucket_; }
    const TokenBucket& reply_bucket() const { return reply_bucket_; }        // server-wide budget of reply bytes
    const PrefixBudget& reply_prefixes() const { return reply_prefixes_; }  // the same budget per destination /24
    // The monotonic times of the first and the latest datagram or tick seen
    // (first_seen_ms is 0 until has_first_seen).
    bool has_first_seen() const { return has_first_seen_; }
    uint64_t first_seen_ms() const { return first_seen_ms_; }
    uint64_t latest_ms() const { return latest_ms_; }
    // A datagram or a tick at `now_ms`: latest_ms follows it, and the first
    // one fixes first_seen_ms, where the uptime starts.
    void see_time(uint64_t now_ms) {
        latest_ms_ = std::max(latest_ms_, now_ms);
        if (!has_first_seen_) {
            first_seen_ms_ = now_ms;
            has_first_seen_ = true;
        }
    }
    // Whole seconds since the first datagram or tick; 0 before it.
    uint64_t uptime_s(uint64_t now_ms) const;

    // Drops the idle client records whose time has passed, as the
    // housekeeping does (a model of expiry in the tests).
    void prune_clients(uint64_t now_ms) { clients_.prune(now_ms); }

    // ---- the statistics: the only writers of stats_dirty_ and stats_version_ ----
    const GameStats& stats() const { return stats_; }
    // Replaces the statistics whole (loaded from the file): the most-played
    // lines are rebuilt; there is nothing new to save.
    void load_stats(GameStats stats) {
        stats_ = std::move(stats);
        ++stats_version_;
    }
    // True while `stats` holds a change that no save has taken.
    bool stats_dirty() const { return stats_dirty_; }
    // Moves whenever `stats` changes (mark_stats_changed, load_stats): the
    // status report rebuilds its most-played lines only when this or
    // `stats().total` has moved.
    uint64_t stats_version() const { return stats_version_; }
    // A game was counted: the statistics go into the next save and the status
    // report's most-played lines are rebuilt.
    void mark_stats_changed() {
        stats_dirty_ = true;
        ++stats_version_;
    }
    // A save took the statistics as they stand: only a change from here on
    // goes into the next one.
    void mark_stats_saved() { stats_dirty_ = false; }
    // A save failed: what it took goes into the next one.
    void mark_stats_unsaved() { stats_dirty_ = true; }

    // ---- operations shared by the handlers ----
    // The member `e` is, and the room by code, as the handlers see them: a
    // room that awaits expiry is settled first (and may be gone).
    MemberLookup find_member(const Endpoint& e);
    const Room* find_room(std::string_view code);
    // Whether a room holds `code`, as the handlers see it: a room whose
    // verdict to go is in force is settled first.
    bool room_code_taken(std::string_view code);
    void log_event(const std::string& text, const Endpoint* from = nullptr);
    int64_t wall_seconds() const;

    // Charges a reply of `bytes` to `to` to the reply budget of `to`'s /24 and
    // then to the server-wide one; false: drop it (it is counted in
    // rate_limited, and neither budget is charged).
    bool charge_reply(const Endpoint& to, size_t bytes, uint64_t now_ms);
    // Charges every datagram of out[first..] addressed to `from` and larger
    // than its request (`request_bytes`; 0: whatever its size) with
    // `charge_reply`, and removes the ones refused; the others keep their order.
    void charge_replies(const Endpoint& from, size_t request_bytes, size_t first, uint64_t now_ms,
                        std::vector<OutgoingDatagram>& out);

    // ---- handlers (one file each) ----
    void on_host_room(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                      std::vector<OutgoingDatagram>& out);
    void on_join_room(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                      std::vector<OutgoingDatagram>& out);
    void on_leave_room(const Endpoint& from, std::span<const uint8_t> bytes);
    // Part of on_join_room (session_join.cpp), for a JoinRoom from an endpoint
    // in no room to the existing `room`: when `msg`'s session names an attached
    // member of it (the host included), that member moves to `from` (the room
    // table's move_member) and the replies are appended.
    // nullopt: no member has the session (an ordinary join follows); ok: moved;
    // anything else: the refusal to send.
    std::optional<ReplyCode> join_by_session(const Endpoint& from, const Room& room, const JoinRoom& msg,
                                         const Client& client, uint64_t now_ms, std::vector<OutgoingDatagram>& out);
    void on_list_rooms(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                       std::vector<OutgoingDatagram>& out);
    // `sender`: the member that `from` is (handle_datagram has looked it up).
    void on_relay_send(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                       std::vector<OutgoingDatagram>& out, const MemberLookup& sender);

    // ---- room life (rooms.cpp, joining.cpp, leaving.cpp) ----
    void mark_game_started(const Room& room, uint64_t now_ms);
    RoomState room_state_for(const Room& room) const;
    JoinReply join_reply_for(const Room& room, const Member& member, const Endpoint& endpoint) const;
    // A member or the host leaves, or its room closes: logged, counted, then
    // done through the room table (remove_member, detach_host, remove).
    void member_left(const Room& room, uint8_t slot, const std::string& reason);
    void host_left(const Room& room, const std::string& reason);
    void close_room(std::string code, const std::string& reason);
    void close_room(const Room& room, const std::string& reason);

private:
    // The restore of a saved state sets the times, the budgets, the counts,
    // the generator's position, the clients and the rooms.
    friend void restore_state(Server& server, StateImage&& image, uint64_t now_ms);

    // The most-played lines of the status report, rebuilt only when the
    // statistics have moved.
    const std::string& top_lists();

    // ---- expiry in slices (expiry.cpp) ----
    // Applies the rule to a room that awaits expiry: its kept verdict, or
    // judged now when it has not been.
    void expire(const Room& room);
    enum class ExpiryPhase : uint8_t { idle, judging, applying, ordering, writing, pruning };
    // A room event line of an expiry, kept until every due room is known so
    // that the lines come out in the rule's order: its list, then room code,
    // then the order in which it was made.
    struct ExpiryLine {
        uint8_t list = 0;  // 0 timed out, 1 too old, 2 host silent
        std::string code;
        uint32_t seq = 0;
        std::string text;
        bool counted = false;  // a removal: "; rooms N" follows, N as it stood after it in that order
        static bool before(const ExpiryLine& a, const ExpiryLine& b);
    };
    bool expiry_step_ordering(size_t& budget);
    bool expiry_step_writing(size_t& budget);

    // ---- state ----
    LogSink log_sink_;
    std::function<int64_t()> wall_clock_;
    Settings settings_;
    RandomSource rng_;
    uint64_t first_seen_ms_ = 0;
    uint64_t latest_ms_ = 0;
    bool has_first_seen_ = false;
    // Changed only by the operations, the restore of a saved state and the
    // room table (which keeps the per-address counts in it).
    ClientTable clients_;  // by IPv4 address, with the idle order and its bound
    ServerCounters counters_;
    bool stats_dirty_ = false;
    uint64_t stats_version_ = 0;
    RoomTable rooms_{clients_};
    TokenBucket relay_total_bucket_;
    GameStats stats_;
    TokenBucket reply_bucket_;
    PrefixBudget reply_prefixes_;
    // The cached most-played lines, and the (stats_version_, stats_.total) they were built from.
    std::string top_lists_text_;
    uint64_t top_lists_version_ = 0;
    uint64_t top_lists_total_ = 0;
    bool top_lists_valid_ = false;

    // The expiry under way.
    ExpiryPhase expiry_phase_ = ExpiryPhase::idle;
    uint64_t expiry_now_ms_ = 0;
    bool expiry_logs_ = false;        // verbose at begin_tick: lines are kept for ordering
    bool applying_expiry_ = false;    // expire() is applying a verdict
    uint8_t expiry_list_ = 0;         // the list of the verdict being applied
    std::string expiry_code_;         // its room's code
    ChunkedVector<ExpiryLine, 4096> expiry_lines_;  // sorted and merged a chunk at a time
    size_t expiry_chunks_sorted_ = 0;
    std::vector<size_t> expiry_heads_;  // merge: the next line of each sorted chunk, as a heap
    size_t expiry_rooms_before_ = 0;  // rooms when the verdicts took effect, with those removed before
    size_t expiry_counted_ = 0;       // removal lines kept so far
    size_t expiry_removed_ = 0;       // rooms removed so far, in the order of the lines
};

}  // namespace quorvane
