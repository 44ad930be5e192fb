// Expiry and housekeeping: the rule (which rooms lose members, which are too
// old, whose host is silent) applied in slices between receive batches, with
// the log lines in the order a whole tick would write them.

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/server.hpp"

namespace quorvane {

namespace {

constexpr size_t LINE_CHUNK = 4096;  // log lines sorted per step of the ordering, one chunk of their storage

}  // namespace

bool Server::ExpiryLine::before(const ExpiryLine& a, const ExpiryLine& b) {
    if (a.list != b.list) return a.list < b.list;
    if (a.code != b.code) return a.code < b.code;
    return a.seq < b.seq;
}

ExpiryLimits expiry_limits(const Settings& settings) {
    ExpiryLimits limits;
    limits.host_ms = static_cast<uint64_t>(std::max(settings.room_idle_timeout, 0)) * 1000;
    limits.member_ms = static_cast<uint64_t>(std::max(settings.member_timeout, 0)) * 1000;
    limits.max_age_ms = static_cast<uint64_t>(std::max(settings.room_max_age_hours, 0)) * 3600000;
    return limits;
}

void Server::tick(uint64_t now_ms) {
    constexpr size_t ALL = std::numeric_limits<size_t>::max();
    while (housekeeping(ALL)) {
    }
    if (!begin_tick(now_ms)) {
        while (housekeeping(ALL)) {
        }
        begin_tick(now_ms);
    }
    while (housekeeping(ALL)) {
    }
}

bool Server::begin_tick(uint64_t now_ms) {
    if (housekeeping_pending()) return false;
    see_time(now_ms);
    rooms_.set_limits(expiry_limits(settings_));
    if (rooms_.rescheduling()) return false;
    rooms_.begin_expiry(now_ms);
    expiry_phase_ = ExpiryPhase::judging;
    expiry_now_ms_ = now_ms;
    expiry_logs_ = settings_.verbose && static_cast<bool>(log_sink_);
    expiry_lines_.clear();
    expiry_chunks_sorted_ = 0;
    expiry_heads_.clear();
    expiry_rooms_before_ = rooms_.size();
    expiry_removed_ = 0;
    expiry_counted_ = 0;
    return true;
}

MemberLookup Server::find_member(const Endpoint& e) {
    MemberLookup found = rooms_.find_member(e);
    if (found && rooms_.unsettled(*found.room)) {
        expire(*found.room);
        found = rooms_.find_member(e);
    }
    return found;
}

const Room* Server::find_room(std::string_view code) {
    const Room* room = rooms_.find(code);
    if (room != nullptr && rooms_.unsettled(*room)) {
        expire(*room);
        room = rooms_.find(code);
    }
    return room;
}

bool Server::room_code_taken(std::string_view code) {
    const Room* room = rooms_.find(code);
    if (room == nullptr) return false;
    // Before the verdicts are in force, a room that awaits expiry still holds its code.
    if (!rooms_.verdicts_in_force() || !rooms_.judged(*room)) return true;
    expire(*room);
    return rooms_.contains(code);
}

void Server::expire(const Room& room) {
    if (!rooms_.judged(room) && !rooms_.judge(room)) return;
    RoomTable::Verdict verdict = rooms_.take_verdict(room);
    if (verdict.what == RoomTable::Verdict::none) return;
    applying_expiry_ = true;
    expiry_code_ = room.room_code;
    const size_t before = rooms_.size();
    switch (verdict.what) {
        case RoomTable::Verdict::timed_out:
            expiry_list_ = 0;
            // A departure removes at most its own room: once it has, the room's other slots have nothing to do.
            for (const uint8_t slot : verdict.slots) {
                if (rooms_.size() < before) break;
                member_left(room, slot, "timed out");
            }
            break;
        case RoomTable::Verdict::too_old:
            expiry_list_ = 1;
            close_room(room, "expired (too old)");
            break;
        case RoomTable::Verdict::host_silent:
            expiry_list_ = 2;
            host_left(room, "expired (host silent)");
            break;
        case RoomTable::Verdict::none:
            break;
    }
    applying_expiry_ = false;
}

bool Server::housekeeping(size_t budget) {
    // A change of limits is settled first.
    if (rooms_.rescheduling() && rooms_.reschedule_some(budget)) return true;
    while (budget > 0) {
        switch (expiry_phase_) {
            case ExpiryPhase::idle:
                return false;
            case ExpiryPhase::judging:
                for (; budget > 0; --budget) {
                    const Room* room = rooms_.next_awaiting();
                    if (room == nullptr) {
                        // Every verdict takes effect for the answers at once.
                        rooms_.enforce_verdicts();
                        // The lines count rooms from what there is now, as a
                        // whole tick at this instant would: the rooms settled
                        // so far are added back, their lines being in the order too.
                        expiry_rooms_before_ = rooms_.size() + expiry_counted_;
                        expiry_phase_ = ExpiryPhase::applying;
                        break;
                    }
                    rooms_.judge(*room);
                }
                break;
            case ExpiryPhase::applying:
                for (; budget > 0; --budget) {
                    const Room* room = rooms_.next_judged();
                    if (room == nullptr) {
                        expiry_phase_ = expiry_lines_.empty() ? ExpiryPhase::pruning : ExpiryPhase::ordering;
                        break;
                    }
                    expire(*room);
                }
                break;
            case ExpiryPhase::ordering:
                if (expiry_step_ordering(budget)) expiry_phase_ = ExpiryPhase::writing;
                break;
            case ExpiryPhase::writing:
                if (expiry_step_writing(budget)) {
                    expiry_lines_.clear();
                    expiry_phase_ = ExpiryPhase::pruning;
                }
                break;
            case ExpiryPhase::pruning: {
                // Records that hold nothing in the server, after the departures above.
                const bool done = clients_.prune(expiry_now_ms_, budget);
                budget = 0;
                if (done) expiry_phase_ = ExpiryPhase::idle;
                break;
            }
        }
    }
    return housekeeping_pending();
}

// Sorts the lines a chunk at a time; true once every chunk is sorted and the merge is set up.
bool Server::expiry_step_ordering(size_t& budget) {
    static_assert(decltype(expiry_lines_)::chunk_size == LINE_CHUNK, "a sorted chunk is a chunk of the storage");
    const size_t chunks = expiry_lines_.chunk_count();
    while (expiry_chunks_sorted_ < chunks && budget > 0) {
        std::vector<ExpiryLine>& chunk = expiry_lines_.chunk(expiry_chunks_sorted_);
        std::sort(chunk.begin(), chunk.end(), ExpiryLine::before);
        ++expiry_chunks_sorted_;
        budget -= std::min(budget, chunk.size() / 8 + 1);
    }
    if (expiry_chunks_sorted_ < chunks) return false;
    expiry_heads_.clear();
    for (size_t c = 0; c < chunks; ++c) expiry_heads_.push_back(c * LINE_CHUNK);
    return true;
}

// Writes the lines in order, merging the sorted chunks; true once all are written.
bool Server::expiry_step_writing(size_t& budget) {
    // A min-heap of chunk heads: the greater line sinks.
    auto later = [this](size_t a, size_t b) { return ExpiryLine::before(expiry_lines_[b], expiry_lines_[a]); };
    std::make_heap(expiry_heads_.begin(), expiry_heads_.end(), later);
    for (; budget > 0 && !expiry_heads_.empty(); --budget) {
        std::pop_heap(expiry_heads_.begin(), expiry_heads_.end(), later);
        const size_t at = expiry_heads_.back();
        const ExpiryLine& line = expiry_lines_[at];
        if (line.counted) {
            ++expiry_removed_;
            log_event(line.text + "; rooms " + std::to_string(expiry_rooms_before_ - expiry_removed_));
        } else {
            log_event(line.text);
        }
        const size_t next = at + 1;
        if (next % LINE_CHUNK != 0 && next < expiry_lines_.size()) {
            expiry_heads_.back() = next;
            std::push_heap(expiry_heads_.begin(), expiry_heads_.end(), later);
        } else {
            // Each chunk freed once written: a million lines freed at once at the end would hold the core.
            expiry_lines_.release_chunk(at / LINE_CHUNK);
            expiry_heads_.pop_back();
        }
    }
    return expiry_heads_.empty();
}

}  // namespace quorvane
