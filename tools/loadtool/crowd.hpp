#pragma once
// A crowd: rooms of a host and a member each, from addresses of their own on
// this machine, and what a server does while they live: many relay flows at a
// low rate each, or the rooms all falling silent, while a status probe
// records the gaps between its answers. One raw socket sends for every room
// (room i's host from 127.192.0.2 + 2i, its member from the next address) and
// one UDP socket bound to all addresses on one port (CROWD_PORT unless told)
// receives whatever the
// server sends to any of them: a million rooms need two sockets. Needs
// CAP_NET_RAW.

#include <netinet/in.h>

#include <cstdint>

namespace quorvane::loadtool {

inline constexpr uint32_t MAX_CROWD_ROOMS = 1u << 20;
inline constexpr uint16_t CROWD_PORT = 40001;

struct CrowdOptions {
    sockaddr_in address{};
    uint32_t rooms = 1000;
    // Active flows: the host and the member of each of the first flows / 2
    // rooms send to each other; every other room stays silent after set-up.
    uint32_t flows = 0;
    double rate = 10000;          // relayed datagrams/s over all flows together
    uint32_t payload_bytes = 32;  // at least 12: the send time and the flow id
    double seconds = 10;          // the window after set-up
    double probe_interval_ms = 1; // a StatusRequest this often
    uint16_t port = CROWD_PORT;   // the crowd's source port, on every address
    int target_pid = 0;           // when set, the server's CPU time over the window
    double hup_at_s = -1;         // when >= 0 (and target_pid set), SIGHUP the server this far into the window
};

// Sets the rooms up, runs the window, prints the report; 0 when the set-up
// worked and the probe was answered, 1 otherwise.
int run_crowd(const CrowdOptions& options);

}  // namespace quorvane::loadtool
