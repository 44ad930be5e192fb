#pragma once
// Fills a server on this machine with idle public rooms before a load run, so
// that relay and latency are measured on a full server. One raw socket sends
// each room's HostRoom from a source address of its own (127.128.0.1 onwards,
// room i from 127.128.0.1 + i): a million rooms need no million sockets. The
// server's answers go to addresses nobody listens on and are dropped by the
// kernel. Needs CAP_NET_RAW, and a server with max_rooms and its idle limits
// raised for the run (IDLE_ROOM_LIMITS).

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace quorvane::loadtool {

inline constexpr uint32_t MAX_IDLE_ROOMS = 1u << 20;

// The server options a run with idle rooms needs besides RAISED_LIMITS: room
// for them, and idle limits that keep silent hosts' rooms for the whole run.
extern const char* const IDLE_ROOM_LIMITS;

// Hosts `rooms` idle public rooms at `server` (an address on this machine),
// paced to `rate` HostRooms per second, and waits until the server's status
// report counts at least `rooms` more rooms than before (sending again what
// may have been dropped). False with `error` set when that does not happen.
bool host_idle_rooms(const sockaddr_in& server, uint32_t rooms, double rate, std::string& error);

}  // namespace quorvane::loadtool
