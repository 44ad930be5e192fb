// The built binary started with sockets handed over the way systemd does
// (LISTEN_FDS, LISTEN_PID): it serves a UDP socket on IPv4, including what
// was queued in it before it started, and refuses anything else at start-up.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/endpoint.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"
#include "support/bound_port.hpp"
#include "server_process.hpp"
#include "udp_peer.hpp"

namespace quorvane::testing {
namespace {

// A socket of the given kind bound to 127.0.0.1 (or ::1) on a free port; -1 on failure.
int bound_socket(int family, int type, bool bind_it = true) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || !bind_it) return fd;
    int rc = -1;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes the test's own copies of the descriptors at scope end.
struct Descriptors {
    std::vector<int> fds;
    ~Descriptors() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
};

TEST(SocketActivation, ServesTheHandedOverUdpSocketIncludingWhatWasQueuedBeforeStart) {
    Descriptors held;
    held.fds.push_back(bound_socket(AF_INET, SOCK_DGRAM));
    ASSERT_GE(held.fds[0], 0);
    const uint16_t port = bound_port(held.fds[0]);

    // Sent while no server runs: the kernel keeps it in the socket's queue.
    UdpPeer client;
    ASSERT_TRUE(client.ok());
    client.send(Endpoint{LOOPBACK, port}, encode_status_request());

    // port= names another port: a handed-over socket wins over the settings.
    ServerProcess::Options options;
    options.listen_fds = held.fds;
    ServerProcess server({"--port", "1"}, options);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.wait_for_err("listening on UDP " + std::to_string(port) + " ")) << server.err();
    EXPECT_NE(server.err().find("quorvane-server: using the UDP socket handed over by the service manager (port " +
                                std::to_string(port) + ")"),
              std::string::npos)
        << server.err();

    const auto reply = client.receive_type(MessageType::StatusReply, 3000);
    ASSERT_TRUE(reply.has_value()) << "the datagram queued before the start was not answered";
    EXPECT_EQ(reply->from.port, port);

    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(3000), 0) << server.err();

    // The socket outlives the process: a datagram sent now waits for the next one.
    client.send(Endpoint{LOOPBACK, port}, encode_status_request());
    ServerProcess next({}, options);
    ASSERT_TRUE(next.wait_for_err("listening on UDP " + std::to_string(port) + " ")) << next.err();
    EXPECT_TRUE(client.receive_type(MessageType::StatusReply, 3000).has_value());
    next.send_signal(SIGTERM);
    EXPECT_EQ(next.wait_exit(3000), 0);
}

// With io_threads = N the service manager hands over N sockets of one port
// (ReusePort=yes): each gets an I/O thread, and every client is answered.
TEST(SocketActivation, ServesAsManySocketsAsIoThreads) {
    Descriptors held;
    held.fds.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    held.fds.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(LOOPBACK);
    for (int fd : held.fds) {
        const int on = 1;
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        a.sin_port = htons(bound_port(fd));  // the second joins the first one's port
    }
    const uint16_t port = bound_port(held.fds[0]);
    ASSERT_EQ(bound_port(held.fds[1]), port);

    ServerProcess::Options options;
    options.listen_fds = held.fds;
    ServerProcess server({"--set", "io_threads=2"}, options);
    ASSERT_TRUE(server.wait_for_err("listening on UDP " + std::to_string(port) + " ")) << server.err();
    EXPECT_NE(server.err().find("quorvane-server: using the 2 UDP sockets handed over by the service manager (port " +
                                std::to_string(port) + ")"),
              std::string::npos)
        << server.err();
    for (int i = 0; i < 16; ++i) {
        UdpPeer client;
        client.send(Endpoint{LOOPBACK, port}, encode_status_request());
        EXPECT_TRUE(client.receive_type(MessageType::StatusReply, 3000).has_value()) << "client " << i;
    }
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(3000), 0) << server.err();
}

// Two UDP sockets bound to `first` and `second` (host-order address, port 0
// for a free one; a second port 0 takes the first socket's port) with
// SO_REUSEPORT, as a socket unit with ReusePort=yes makes them.
std::vector<int> socket_pair(uint32_t first, uint32_t second, bool second_same_port) {
    std::vector<int> fds;
    uint16_t port = 0;
    for (uint32_t address : {first, second}) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        a.sin_port = htons(fds.empty() || !second_same_port ? 0 : port);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0) ::close(fd);
            fds.push_back(-1);
            continue;
        }
        if (fds.empty()) port = bound_port(fd);
        fds.push_back(fd);
    }
    return fds;
}

std::string endpoint_text(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return address_to_text(ntohl(a.sin_addr.s_addr)) + ":" + std::to_string(ntohs(a.sin_port));
}

// Every I/O thread answers from its own socket, so the handed-over set must
// agree on address and port: one that does not is refused at start-up with a
// message naming both, and one that does is reported by its port.
TEST(SocketActivation, HandedOverSocketsMustShareOneAddressAndPort) {
    struct Case {
        const char* name;
        uint32_t second_address;
        bool same_port;
        bool starts;
    };
    const Case cases[] = {
        {"same address and port", LOOPBACK, true, true},
        {"two ports", LOOPBACK, false, false},
        {"two addresses", LOOPBACK + 1, true, false},  // 127.0.0.2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Descriptors held;
        held.fds = socket_pair(LOOPBACK, c.second_address, c.same_port);
        for (int fd : held.fds) ASSERT_GE(fd, 0);
        ServerProcess::Options options;
        options.listen_fds = held.fds;
        const std::string port = std::to_string(bound_port(held.fds[0]));
        if (c.starts) {
            ServerProcess server({"--set", "io_threads=2", "--port", "1"}, options);
            ASSERT_TRUE(server.wait_for_err("listening on UDP " + port + " ")) << server.err();
            EXPECT_NE(server.err().find("handed over by the service manager (port " + port + ")"), std::string::npos)
                << server.err();
            server.send_signal(SIGTERM);
            EXPECT_EQ(server.wait_exit(3000), 0) << server.err();
            continue;
        }
        const RunResult r = run_server_binary({"--set", "io_threads=2"}, 5000, options);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.find("quorvane-server: socket activation: descriptor 4 is bound to " +
                             endpoint_text(held.fds[1]) + ", descriptor 3 to " + endpoint_text(held.fds[0]) +
                             ": every handed-over socket must be bound to the same address and port"),
                  0u)
            << r.err;
        EXPECT_EQ(r.err.find("listening on UDP"), std::string::npos);
    }
}

struct RefusedCase {
    const char* name;
    std::function<std::vector<int>()> make;
    const char* message;
};

TEST(SocketActivation, AnythingButOneUdpSocketOnIpv4IsAStartUpErrorWithAMessage) {
    const RefusedCase cases[] = {
        {"tcp", [] { return std::vector<int>{bound_socket(AF_INET, SOCK_STREAM)}; },
         "socket activation: descriptor 3 is a TCP socket on IPv4, not a UDP socket on IPv4"},
        {"udp on ipv6", [] { return std::vector<int>{bound_socket(AF_INET6, SOCK_DGRAM)}; },
         "socket activation: descriptor 3 is a UDP socket on IPv6, not a UDP socket on IPv4"},
        {"unix datagram", [] { return std::vector<int>{bound_socket(AF_UNIX, SOCK_DGRAM, false)}; },
         "socket activation: descriptor 3 is a datagram socket on a Unix path, not a UDP socket on IPv4"},
        {"not bound", [] { return std::vector<int>{bound_socket(AF_INET, SOCK_DGRAM, false)}; },
         "socket activation: descriptor 3 is a UDP socket without a port"},
        {"udp then tcp",
         [] { return std::vector<int>{bound_socket(AF_INET, SOCK_DGRAM), bound_socket(AF_INET, SOCK_STREAM)}; },
         "socket activation: descriptor 4 is a TCP socket on IPv4, not a UDP socket on IPv4"},
        {"two udp sockets",
         [] { return std::vector<int>{bound_socket(AF_INET, SOCK_DGRAM), bound_socket(AF_INET, SOCK_DGRAM)}; },
         "socket activation: 2 sockets handed over, this server serves exactly 1"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Descriptors held;
        held.fds = c.make();
        for (int fd : held.fds) ASSERT_GE(fd, 0);
        ServerProcess::Options options;
        options.listen_fds = held.fds;
        const RunResult r = run_server_binary({"--port", std::to_string(free_udp_port())}, 5000, options);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.find("quorvane-server: " + std::string(c.message)), 0u) << r.err;
        EXPECT_EQ(r.err.find("listening on UDP"), std::string::npos);
    }
}

}  // namespace
}  // namespace quorvane::testing
