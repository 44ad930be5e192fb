#pragma once
// The core's whole state as plain records, as the state file carries it
// across a restart: what the state file is written from and read into.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "net/token_bucket.hpp"

namespace quorvane {

inline constexpr uint32_t STATE_FORMAT_VERSION = 1;

struct StateImage {
    // When it was saved. `saved_core_ms` is the core's clock (the `now_ms`
    // the core was given), `saved_monotonic_ms` the system's monotonic clock
    // and `saved_wall_ms` Unix milliseconds, all read at the save; `boot_id`
    // tells whether the next process shares the monotonic clock.
    uint64_t saved_core_ms = 0;
    uint64_t saved_monotonic_ms = 0;
    int64_t saved_wall_ms = 0;
    std::string boot_id;

    // Server-wide records.
    bool has_first_seen = false;
    uint64_t first_seen_ms = 0;  // the uptime origin
    uint64_t latest_ms = 0;
    TokenBucket relay_total_bucket;
    TokenBucket reply_bucket;
    ServerCounters counters;
    uint64_t next_list_seq = 0;
    // Values the room code and id generator has drawn. The kernel's generator
    // of a running server has no state to carry; a seeded one (tests) is
    // brought to the same place by drawing as many again.
    uint64_t generator_draws = 0;

    // Rooms in ascending code order, each with its members; the member
    // index by endpoint key, ascending; the client table by address, ascending.
    std::vector<Room> rooms;
    std::vector<std::pair<uint64_t, MemberRef>> member_index;
    std::vector<std::pair<uint32_t, Client>> clients;
};

}  // namespace quorvane
