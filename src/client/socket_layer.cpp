// The optional socket layer of the C API: one non-blocking IPv4 UDP socket
// that sends what the client queued and feeds it what arrives.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "client/socket_link.hpp"
#include "quorvane_client.h"

// Owns the descriptor, which qvc_socket_close() closes. The client is not owned: link() sets the
// pointer on both sides, and both must be cleared together or one would outlive what it points to.
struct qvc_socket {
    int fd = -1;
    int ttl = 0;  // the TTL the socket is set to now; 0 is the default
    int default_ttl = 64;
    qvc_client* client = nullptr;  // the client it last pumped, until that client is destroyed
};

namespace {

constexpr uint16_t DEFAULT_SERVER_PORT = 47200;
// More than the largest UDP payload over IPv4 (65507 bytes), so a received datagram is never cut.
constexpr size_t MAX_DATAGRAM = 65536;

// Endpoints are in host byte order throughout; the swap to network order happens only at the
// system calls.
sockaddr_in to_sockaddr(qvc_endpoint e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(e.address);
    a.sin_port = htons(e.port);
    return a;
}

void set_ttl(qvc_socket* s, int ttl) {
    if (ttl == s->ttl) return;
    const int value = ttl == 0 ? s->default_ttl : ttl;
    // The cached value changes only on success, so after a failure it still tells what the socket
    // uses and the next call tries again.
    if (::setsockopt(s->fd, IPPROTO_IP, IP_TTL, &value, sizeof value) == 0) s->ttl = ttl;
}

// Remembers which client this socket pumps, for that client's goodbyes at
// qvc_destroy: one client per socket and one socket per client, the latest.
void link(qvc_socket* socket, qvc_client* client) {
    if (socket->client == client) return;
    if (socket->client) quorvane::client::set_linked_socket(socket->client, nullptr);
    // The client's earlier socket must forget it; otherwise closing that socket later would clear
    // the new link.
    if (qvc_socket* before = quorvane::client::linked_socket(client)) before->client = nullptr;
    socket->client = client;
    quorvane::client::set_linked_socket(client, socket);
}

}  // namespace

namespace quorvane::client {

// Clears the socket's side alone, so that a later qvc_socket_close() does not reach into a client
// that is gone.
void forget_client(qvc_socket* socket) { socket->client = nullptr; }

// Sends one datagram outside the pump, without waiting and without reporting failure. The default
// TTL is put back so that a short one does not stick to later datagrams.
void send_now(qvc_socket* socket, const Endpoint& to, std::span<const uint8_t> bytes, int ttl) {
    set_ttl(socket, ttl);
    sockaddr_in a = to_sockaddr(qvc_endpoint{to.address, to.port});
    (void)::sendto(socket->fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
    set_ttl(socket, 0);
}

}  // namespace quorvane::client

extern "C" {

// Monotonic, so setting the system clock does not disturb the timers. Fractions are cut: 2 s and
// 345678901 ns give 2345.
uint64_t qvc_now_ms(void) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

qvc_socket* qvc_socket_open(uint16_t port) { return qvc_socket_open_at(0, port); }

// Address 0 binds to all interfaces, and port 0 lets the system choose one, which
// qvc_socket_port() then reports. Returns null on failure, with the descriptor closed.
qvc_socket* qvc_socket_open_at(uint32_t address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in a = to_sockaddr(qvc_endpoint{address, port});
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return nullptr;
    }
    // No exception may cross the C interface, hence nothrow and the check.
    auto* s = new (std::nothrow) qvc_socket;
    if (!s) {
        ::close(fd);
        return nullptr;
    }
    s->fd = fd;
    int ttl = 0;
    socklen_t len = sizeof ttl;
    // Keeps the system's own TTL for set_ttl(0) to restore; the preset 64 stays if it cannot be
    // read.
    if (::getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &len) == 0 && ttl > 0) s->default_ttl = ttl;
    return s;
}

void qvc_socket_close(qvc_socket* socket) {
    if (!socket) return;
    // The client must drop its pointer before the socket is deleted.
    if (socket->client) quorvane::client::set_linked_socket(socket->client, nullptr);
    if (socket->fd >= 0) ::close(socket->fd);
    delete socket;
}

uint16_t qvc_socket_port(const qvc_socket* socket) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (!socket || ::getsockname(socket->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// Writes at most `capacity` entries and returns how many; 0 also stands for a failed system call.
// Every entry carries the socket's bound port.
size_t qvc_socket_local_endpoints(const qvc_socket* socket, qvc_endpoint* list, size_t capacity) {
    if (!socket || !list || capacity == 0) return 0;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(socket->fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
    const uint16_t port = ntohs(bound.sin_port);
    // A socket bound to one address is reached there alone (loopback too);
    // the machine's other addresses would only send the players' probes astray.
    if (bound.sin_addr.s_addr != htonl(INADDR_ANY)) {
        list[0] = qvc_endpoint{ntohl(bound.sin_addr.s_addr), port};
        return 1;
    }
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return 0;
    size_t n = 0;
    for (ifaddrs* i = all; i && n < capacity; i = i->ifa_next) {
        // An interface may have no address at all, so the null test comes first. One with two IPv4
        // addresses appears twice in the system's list and yields two entries.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
            !(i->ifa_flags & IFF_UP)) {
            continue;
        }
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        list[n++] = qvc_endpoint{ntohl(a->sin_addr.s_addr), port};
    }
    ::freeifaddrs(all);
    return n;
}

// One turn of the network: send what is queued, optionally wait, take in what arrived, run the
// timers, then send what those steps queued. A send error is reported only at the end and does not
// stop the turn.
int qvc_socket_pump(qvc_socket* socket, qvc_client* client, int wait_ms) {
    if (!socket || !client) return QVC_ERR_BAD_ARGUMENT;
    link(socket, client);
    // Shared by sending and receiving, one per thread, and overwritten by the next datagram, so
    // its bytes count only during the call they are passed to.
    static thread_local uint8_t buffer[MAX_DATAGRAM];
    int status = QVC_OK;
    auto flush = [&] {
        qvc_endpoint to{};
        size_t size = 0;
        int ttl = 0;
        while (qvc_next_datagram(client, &to, buffer, sizeof buffer, &size, &ttl) == QVC_OK) {
            set_ttl(socket, ttl);
            sockaddr_in a = to_sockaddr(to);
            // A full send buffer or an unreachable destination costs just this datagram, as if
            // lost on the way. Other errors set the status, but the queue is still drained.
            if (::sendto(socket->fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 &&
                errno != EAGAIN && errno != ECONNREFUSED && errno != EPERM && errno != ENETUNREACH &&
                errno != EHOSTUNREACH) {
                status = QVC_ERR_SOCKET;
            }
        }
        set_ttl(socket, 0);
    };
    // Before the wait, so that queued requests do not sit out the poll.
    flush();
    pollfd p{socket->fd, POLLIN, 0};
    // At most a minute, so that a wild value cannot hang the game.
    if (wait_ms > 0) ::poll(&p, 1, wait_ms > 60000 ? 60000 : wait_ms);
    // Bounded so that a steady flood cannot keep the game in this loop; the rest waits in the
    // system's buffer for the next pump.
    for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(socket->fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            // These say nothing about the datagrams still waiting, so reading goes on, at the cost
            // of one of the 256 turns. Anything else, such as EAGAIN on an empty queue, ends it.
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            break;
        }
        qvc_receive(client, qvc_endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}, buffer,
                    static_cast<size_t>(n), qvc_now_ms());
    }
    // After receiving, so that an answer already here counts before a timer repeats its request.
    qvc_poll(client, qvc_now_ms());
    flush();
    return status;
}

// Takes "host" or "host:port" and blocks while the name is looked up. The handler keeps
// exceptions, such as a failed string allocation, inside; `endpoint` is written only on success.
int qvc_resolve(const char* text, qvc_endpoint* endpoint) try {
    if (!text || !endpoint) return QVC_ERR_BAD_ARGUMENT;
    // A host name is at most 253 characters, a port 5 more.
    if (std::strlen(text) > 260) return QVC_ERR_BAD_ARGUMENT;
    std::string host(text);
    uint16_t port = DEFAULT_SERVER_PORT;
    const auto colon = host.rfind(':');
    if (colon != std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        char* end = nullptr;
        const long value = std::strtol(digits.c_str(), &end, 10);
        // "host:" fails on the empty digits, "host:80x" on the leftover character and "host:70000"
        // on the range, which also catches numbers too large for strtol.
        if (digits.empty() || *end != '\0' || value < 1 || value > 65535) return QVC_ERR_BAD_ARGUMENT;
        port = static_cast<uint16_t>(value);
        host.resize(colon);
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // Reached by ":47200" as well as by an empty text.
    if (host.empty()) return QVC_ERR_BAD_ARGUMENT;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return QVC_ERR_RESOLVE;
    // The hints allow IPv4 alone, which makes this cast valid; the first address found is used.
    const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    *endpoint = qvc_endpoint{ntohl(a->sin_addr.s_addr), port};
    ::freeaddrinfo(found);
    return QVC_OK;
} catch (...) {
    return QVC_ERR_NO_MEMORY;
}

}  // extern "C"
