#pragma once
// The local port a socket descriptor is bound to; 0 when it cannot be read.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace quorvane::testing {

inline uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

}  // namespace quorvane::testing
