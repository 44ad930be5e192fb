// The built binary with its metrics endpoint switched on.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/client_codec.hpp"
#include "protocol/messages.hpp"
#include "server_process.hpp"
#include "udp_peer.hpp"

namespace quorvane::testing {
namespace {

// A TCP socket bound to 127.0.0.1 (port 0: any), listening; closed at scope end.
struct TcpListener {
    int fd = -1;
    uint16_t port = 0;
    explicit TcpListener(uint16_t wanted = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(LOOPBACK);
        a.sin_port = htons(wanted);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return;
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
    }
    ~TcpListener() {
        if (fd >= 0) ::close(fd);
    }
};

uint16_t free_tcp_port() { return TcpListener().port; }

// GET /metrics on 127.0.0.1:port; the whole response, empty on failure (2 s bound).
std::string get_metrics(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(LOOPBACK);
    a.sin_port = htons(port);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            char chunk[4096];
            while (std::chrono::steady_clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                response.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    return response;
}

TEST(MetricsE2e, PublishedAtStartAndRefreshedEverySecond) {
    const uint16_t metrics_port = free_tcp_port();
    ASSERT_NE(metrics_port, 0);
    uint16_t port = 0;
    auto server = start_server({"--set", "metrics_listen=127.0.0.1:" + std::to_string(metrics_port)}, port);
    ASSERT_TRUE(server) << "server did not start";

    const std::string first = get_metrics(metrics_port);
    EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
    EXPECT_NE(first.find("\nquorvane_rooms 0\n"), std::string::npos) << first;

    UdpPeer host;
    HostRoom room;
    room.session = 5;
    room.flags = RoomFlags::public_ | RoomFlags::open;
    host.send(Endpoint{LOOPBACK, port}, client::encode_host_room(room));
    ASSERT_TRUE(host.receive_type(MessageType::RoomState));

    std::string later;
    for (int i = 0; i < 30 && later.find("\nquorvane_rooms 1\n") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        later = get_metrics(metrics_port);
    }
    EXPECT_NE(later.find("\nquorvane_rooms 1\n"), std::string::npos) << later;

    ASSERT_TRUE(server->send_signal(SIGTERM));
    EXPECT_EQ(server->wait_exit(5000), 0);
    EXPECT_NE(server->err().find("quorvane-server: stopping\n"), std::string::npos);
}

TEST(MetricsE2e, AnEndpointThatCannotListenEndsStartUp) {
    TcpListener taken;
    ASSERT_NE(taken.port, 0);
    const std::string listen = "127.0.0.1:" + std::to_string(taken.port);
    const RunResult r = run_server_binary(
        {"--port", std::to_string(free_udp_port()), "--set", "bind=127.0.0.1", "--set", "metrics_listen=" + listen});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("quorvane-server: metrics: cannot listen on " + listen, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("listening on UDP"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::testing
