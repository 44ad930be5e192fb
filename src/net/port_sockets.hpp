#pragma once
// The sockets of the game port. One socket is a plain bind, as a single
// thread serves it. Several share the port with SO_REUSEPORT, the kernel
// keeping every source endpoint on one of them; since SO_REUSEPORT would also
// let a second copy of the server join the port silently, the port must first
// be free of every other socket, and afterwards hold only ours.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/udp_socket.hpp"

namespace quorvane {

// Opens `count` (>= 1) sockets on `port` of `address` (host order, 0 = all)
// into `sockets`. On failure `sockets` is empty and `error` holds the
// "cannot use UDP port" (or "cannot create a UDP socket") message.
bool open_port_sockets(uint16_t port, uint32_t address, size_t count,
                       std::vector<std::unique_ptr<UdpSocket>>& sockets, std::string& error);

// The inodes of the IPv4 UDP sockets bound to `port` on an address that
// overlaps `address` (equal, or either is 0), from the text of /proc/net/udp.
std::vector<uint64_t> udp_port_owners(const std::string& proc_net_udp, uint16_t port, uint32_t address);

}  // namespace quorvane
