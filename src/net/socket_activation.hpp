#pragma once
// Sockets handed over by a service manager (systemd's LISTEN_FDS protocol):
// descriptors 3, 4, ... when LISTEN_PID names this process.

#include <string>
#include <vector>

namespace quorvane {

// The first descriptor of a handed-over set.
inline constexpr int LISTEN_FDS_START = 3;

// Reads LISTEN_FDS and LISTEN_PID and removes them (and LISTEN_FDNAMES) from
// the environment, so that nothing started later takes them for its own.
// True with `fds` empty when no sockets were handed to this process; true
// with the descriptors when every one is a bound IPv4 UDP socket; false with
// the message in `error` otherwise (a start-up failure).
bool activated_udp_sockets(std::vector<int>& fds, std::string& error);

// Each I/O thread answers from its own socket, so a client gets its answers
// from the address and port it sent to only when every socket is bound to the
// same one: true when they are, else false with a message naming both.
bool same_binding(const std::vector<int>& fds, std::string& error);

// What the descriptor is, for messages: "a UDP socket on IPv4", "a TCP socket
// on IPv6", "not a socket", ...
std::string describe_descriptor(int fd);

}  // namespace quorvane
