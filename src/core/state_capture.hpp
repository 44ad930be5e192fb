#pragma once
// The Server's state taken out as a StateImage and put back from one.

#include <cstdint>

#include "core/state_codec.hpp"
#include "core/state_image.hpp"

namespace quorvane {

class Server;

// Everything the core keeps but its settings, log sink, wall clock and game
// statistics (those live in the statistics file). The save clocks
// (saved_*_ms, boot_id) are the caller's to fill in.
StateImage capture_state(const Server& server);

// The same state as a view of the server's own records, for writing the file
// without copying them: encode_state of it gives the bytes of capture_state.
// `head` receives the server-wide fields; its save clocks are the caller's.
// Valid while the server does not change.
StateView view_state(const Server& server, StateImage& head);

// Gives a server that has no rooms yet the rooms, client table, counters,
// buckets, clock marks and generator of `image`, which check_state accepted;
// the room table rebuilds every index from the rooms (the member index it
// builds is the one the image carried), and the per-address counts are the
// client records' as they stand (the checks found them equal to the rooms').
// `now_ms` is the core's time now.
void restore_state(Server& server, StateImage&& image, uint64_t now_ms);

// Drops the rooms, members and member index of `image` and zeroes the client
// counts that they made: for a state too old to carry its players over.
void drop_rooms(StateImage& image);

}  // namespace quorvane
