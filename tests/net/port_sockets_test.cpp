// The sockets of the game port on 127.0.0.1: several share one port, the
// kernel keeps each source endpoint on one of them, nobody else can join the
// port, and a full receive queue's drops are counted.

#include "net/port_sockets.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/bound_port.hpp"

namespace quorvane {
namespace {

using quorvane::testing::bound_port;

constexpr uint32_t LOOPBACK = 0x7F000001u;

using Sockets = std::vector<std::unique_ptr<UdpSocket>>;

// A plain socket on 127.0.0.1 with SO_REUSEPORT set or not; -1 on failure.
int raw_socket(uint16_t port, bool reuse_port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    // The option has to be set before bind, since that is when the kernel decides whether the port
    // can be shared.
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(PortSockets, SeveralShareOnePortAndEachSenderStaysOnOne) {
    Sockets sockets;
    std::string error;
    // Port 0 lets the kernel pick a free port. The other sockets must then take that same number,
    // which the loop below checks.
    ASSERT_TRUE(open_port_sockets(0, LOOPBACK, 4, sockets, error)) << error;
    ASSERT_EQ(sockets.size(), 4u);
    const uint16_t port = sockets[0]->local_port();
    for (const auto& s : sockets) EXPECT_EQ(s->local_port(), port);

    // 64 senders, three datagrams each: every sender reaches exactly one socket.
    std::vector<std::unique_ptr<UdpSocket>> senders;
    for (int i = 0; i < 64; ++i) {
        // Each sender is bound to its own port on the same address, so the source port alone
        // identifies it later.
        senders.push_back(std::make_unique<UdpSocket>());
        ASSERT_TRUE(senders.back()->open_socket(0, error, LOOPBACK)) << error;
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& sender : senders) {
            sender->send(Endpoint{LOOPBACK, port}, std::vector<uint8_t>{uint8_t(round)});
            // send() may only queue the datagram, so each one is flushed to put it on its way at
            // once.
            sender->flush();
        }
    }
    std::map<uint16_t, std::set<size_t>> sockets_of_sender;
    std::map<uint16_t, int> datagrams_of_sender;
    std::set<size_t> used;
    // Stops once all 64 senders have been seen, or after 100 passes. Four waits of up to 10 ms
    // each limit that to about 4 seconds, so lost datagrams fail the test instead of hanging it.
    for (int waited = 0; waited < 100 && datagrams_of_sender.size() < 64; ++waited) {
        for (size_t i = 0; i < sockets.size(); ++i) {
            sockets[i]->wait_readable(10);
            Endpoint from;
            std::vector<uint8_t> bytes;
            while (sockets[i]->receive(from, bytes)) {
                sockets_of_sender[from.port].insert(i);
                ++datagrams_of_sender[from.port];
                used.insert(i);
            }
        }
    }
    EXPECT_EQ(sockets_of_sender.size(), 64u);
    for (const auto& [sender, where] : sockets_of_sender) EXPECT_EQ(where.size(), 1u) << sender;
    EXPECT_GE(used.size(), 2u);  // the kernel spreads the senders
}

TEST(PortSockets, APortHeldByAnyoneElseCannotBeUsed) {
    struct Holder {
        const char* name;
        bool reuse_port;
    };
    // The second holder is the harder case. Linux lets sockets of the same user share a port when
    // all of them set SO_REUSEPORT, so a plain attempt to join would succeed and the refusal has
    // to come from open_port_sockets.
    for (const Holder holder : {Holder{"plain socket", false}, Holder{"socket with SO_REUSEPORT", true}}) {
        // A single socket and a group of four must both be refused.
        for (size_t count : {1u, 4u}) {
            SCOPED_TRACE(std::string(holder.name) + ", " + std::to_string(count) + " sockets");
            const int held = raw_socket(0, holder.reuse_port);
            ASSERT_GE(held, 0);
            const uint16_t port = bound_port(held);
            Sockets sockets;
            std::string error;
            EXPECT_FALSE(open_port_sockets(port, LOOPBACK, count, sockets, error));
            EXPECT_TRUE(sockets.empty());
            // 98 is EADDRINUSE on Linux, so this text is tied to that platform.
            EXPECT_EQ(error, "cannot use UDP port " + std::to_string(port) + ": socket error 98");
            ::close(held);
        }
    }
    // A second group on a port that a group holds: the plain probe finds it.
    Sockets first;
    std::string error;
    // This group stays open to the end of the test and so holds the port against both attempts
    // below.
    ASSERT_TRUE(open_port_sockets(0, LOOPBACK, 4, first, error)) << error;
    const uint16_t port = first[0]->local_port();
    Sockets second;
    EXPECT_FALSE(open_port_sockets(port, LOOPBACK, 4, second, error));
    EXPECT_EQ(error, "cannot use UDP port " + std::to_string(port) + ": socket error 98");
    EXPECT_FALSE(open_port_sockets(port, 0, 4, second, error));  // all addresses overlap 127.0.0.1
}

TEST(PortSockets, OwnersAreReadFromTheKernelTable) {
    // Two sockets on port 0x1F90 (8080): 127.0.0.1 and 0.0.0.0; one elsewhere.
    const std::string table =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "  101: 0100007F:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 4001 2 0000000000000000 0\n"
        "  102: 00000000:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 4002 2 0000000000000000 0\n"
        "  103: 0100007F:1F91 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 4003 2 0000000000000000 0\n"
        "  104: 0200007F:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 4004 2 0000000000000000 0\n"
        "  garbage\n";
    EXPECT_EQ(udp_port_owners(table, 8080, LOOPBACK), (std::vector<uint64_t>{4001, 4002}));
    EXPECT_EQ(udp_port_owners(table, 8080, 0), (std::vector<uint64_t>{4001, 4002, 4004}));
    EXPECT_EQ(udp_port_owners(table, 8081, 0x7F000002), (std::vector<uint64_t>{}));
}

TEST(PortSockets, FullReceiveQueueDropsAreCounted) {
    Sockets sockets;
    std::string error;
    ASSERT_TRUE(open_port_sockets(0, LOOPBACK, 1, sockets, error)) << error;
    UdpSocket& target = *sockets[0];
    EXPECT_EQ(target.receive_dropped(), 0u);
    UdpSocket sender;
    ASSERT_TRUE(sender.open_socket(0, error, LOOPBACK)) << error;
    // Far more than the 1 MiB receive queue holds, none read while they arrive.
    constexpr int SENT = 6000;
    // 6000 datagrams of 1400 bytes are 8.4 MB of payload, about eight times the queue.
    for (int i = 0; i < SENT; ++i) sender.send(Endpoint{LOOPBACK, target.local_port()}, std::vector<uint8_t>(1400, 1));
    sender.flush();
    int received = 0;
    Endpoint from;
    std::vector<uint8_t> bytes;
    target.wait_readable(100);
    while (target.receive(from, bytes)) ++received;
    EXPECT_GT(target.receive_dropped(), 0u);
    // Each datagram was either read or counted as dropped, so the counter is exact and not just
    // above zero.
    EXPECT_EQ(received + static_cast<int>(target.receive_dropped()), SENT);
    UdpSocket closed;
    // A socket that was never opened reports 0 instead of failing.
    EXPECT_EQ(closed.receive_dropped(), 0u);
}

}  // namespace
}  // namespace quorvane
