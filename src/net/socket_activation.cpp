/*
 * Takes over UDP sockets that a service manager opened and announced through environment
 * variables. The variables are read and removed first, then the descriptors are checked one by
 * one, and a single unsuitable one fails the whole set. What a descriptor is and where it is bound
 * is asked of the kernel. Comparing the bindings is a separate step, which works on the list that
 * the first step filled. No descriptor is closed here, even on failure.
 */
#include "net/socket_activation.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/endpoint.hpp"

namespace quorvane {

namespace {

// A plain decimal number of at most 9 digits, as the service manager writes it.
bool parse_count(const char* text, long& out) {
    const std::string_view digits(text);
    // Nine digits are at most 999999999, which fits a 32-bit long, so the loop needs no overflow
    // check. Signs and spaces are refused too.
    if (digits.empty() || digits.size() > 9) return false;
    long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

bool socket_option(int fd, int option, int& value) {
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 && length == sizeof value;
}

std::string family_name(int family) {
    switch (family) {
        case AF_INET: return "IPv4";
        case AF_INET6: return "IPv6";
        case AF_UNIX: return "a Unix path";
        default: return "address family " + std::to_string(family);
    }
}

std::string kind_name(int type, int protocol) {
    // The exact protocols come before the bare types: a Unix datagram socket is also SOCK_DGRAM,
    // but not UDP, and falls through to "a datagram socket".
    if (type == SOCK_DGRAM && protocol == IPPROTO_UDP) return "a UDP socket";
    if (type == SOCK_STREAM && protocol == IPPROTO_TCP) return "a TCP socket";
    if (type == SOCK_DGRAM) return "a datagram socket";
    if (type == SOCK_STREAM) return "a stream socket";
    return "a socket of type " + std::to_string(type);
}

// All three must match: a UDP socket on IPv6 differs from a wanted one in its family alone.
bool is_udp_ipv4(int fd) {
    int family = 0, type = 0, protocol = 0;
    return socket_option(fd, SO_DOMAIN, family) && socket_option(fd, SO_TYPE, type) &&
           socket_option(fd, SO_PROTOCOL, protocol) && family == AF_INET && type == SOCK_DGRAM &&
           protocol == IPPROTO_UDP;
}

// The IPv4 address and port `fd` is bound to (host order); false when the system cannot tell.
bool bound_endpoint(int fd, uint32_t& address, uint16_t& port) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    address = ntohl(local.sin_addr.s_addr);
    port = ntohs(local.sin_port);
    return true;
}

// Port 0 means not bound yet. Address 0 is accepted, as it stands for all local addresses.
bool is_bound(int fd) {
    uint32_t address = 0;
    uint16_t port = 0;
    return bound_endpoint(fd, address, port) && port != 0;
}

std::string binding_text(int fd) {
    uint32_t address = 0;
    uint16_t port = 0;
    if (!bound_endpoint(fd, address, port)) return "an unknown address";
    return address_to_text(address) + ":" + std::to_string(port);
}

}  // namespace

std::string describe_descriptor(int fd) {
    struct stat info {};
    // fstat comes first, as it works on any open descriptor and so tells a closed one from a file
    // or pipe.
    if (::fstat(fd, &info) != 0) return "not open";
    if (!S_ISSOCK(info.st_mode)) return "not a socket";
    int family = 0, type = 0, protocol = 0;
    if (!socket_option(fd, SO_DOMAIN, family) || !socket_option(fd, SO_TYPE, type) ||
        !socket_option(fd, SO_PROTOCOL, protocol)) {
        return "a socket of unknown kind";
    }
    return kind_name(type, protocol) + " on " + family_name(family);
}

// Call it before other threads start, since changing the environment is not thread-safe. The
// variables are gone afterwards, so a second call finds no sockets.
bool activated_udp_sockets(std::vector<int>& fds, std::string& error) {
    fds.clear();
    const char* pid_text = std::getenv("LISTEN_PID");
    const char* count_text = std::getenv("LISTEN_FDS");
    if (pid_text == nullptr || count_text == nullptr) {
        // Both or nothing: a lone variable was not meant for this process.
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        return true;
    }
    long pid = 0, count = 0;
    // Both texts are parsed before the variables are removed, as the pointers from getenv may not
    // outlive that.
    const bool pid_ok = parse_count(pid_text, pid);
    const bool count_ok = parse_count(count_text, count);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Sockets meant for another process (a parent that kept its environment).
    if (pid_ok && pid != static_cast<long>(::getpid())) return true;
    // Reached with a malformed pid or with our own. A valid pid of another process has already
    // returned true, so a malformed count beside it is no error.
    if (!pid_ok || !count_ok) {
        error = "socket activation: LISTEN_PID and LISTEN_FDS must be decimal numbers";
        return false;
    }
    // A count of 2 checks descriptors 3 and 4; a count of 0 leaves `fds` empty and succeeds.
    for (long i = 0; i < count; ++i) {
        const int fd = LISTEN_FDS_START + static_cast<int>(i);
        if (!is_udp_ipv4(fd)) {
            error = "socket activation: descriptor " + std::to_string(fd) + " is " + describe_descriptor(fd) +
                    ", not a UDP socket on IPv4 (use ListenDatagram=0.0.0.0:PORT or ADDRESS:PORT)";
            // Descriptors accepted in earlier rounds are dropped too, so the caller never sees
            // part of a set.
            fds.clear();
            return false;
        }
        if (!is_bound(fd)) {
            error = "socket activation: descriptor " + std::to_string(fd) + " is a UDP socket without a port";
            fds.clear();
            return false;
        }
        // The server starts no programs, but a descriptor it owns should not leak if it ever does.
        const int flags = ::fcntl(fd, F_GETFD);
        // The flags just read are kept and one is added. A failure here is ignored, as the socket
        // works without it.
        if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        fds.push_back(fd);
    }
    return true;
}

bool same_binding(const std::vector<int>& fds, std::string& error) {
    for (size_t i = 1; i < fds.size(); ++i) {
        if (binding_text(fds[i]) != binding_text(fds[0])) {
            error = "socket activation: descriptor " + std::to_string(fds[i]) + " is bound to " +
                    binding_text(fds[i]) + ", descriptor " + std::to_string(fds[0]) + " to " +
                    binding_text(fds[0]) + ": every handed-over socket must be bound to the same address and port";
            return false;
        }
    }
    return true;
}

}  // namespace quorvane
