/*
 * Exercises the UDP socket wrapper over real loopback sockets: opening and closing, queued
 * sending, batched receiving and waiting. Most tests open a receiver and a sender on ports chosen
 * by the kernel, send numbered datagrams, flush, and compare what arrives. The flush matters
 * because send() only queues until the queue fills or the socket closes. Loopback delivery keeps
 * the order, so the numbers show loss and reordering alike. Some checks rely on Linux, such as
 * /proc/self/fd and the error number 98.
 */
#include "net/udp_socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

constexpr uint32_t LOOPBACK = 0x7F000001u;

// With port 0 the kernel picks a free port, so tests can run side by side. A failed open is
// recorded but the closed socket is still returned, because ASSERT cannot be used in a function
// that returns a value.
std::unique_ptr<UdpSocket> open_loopback(uint16_t port = 0) {
    auto socket = std::make_unique<UdpSocket>();
    std::string error;
    EXPECT_TRUE(socket->open_socket(port, error, LOOPBACK)) << error;
    return socket;
}

Endpoint endpoint_of(const UdpSocket& socket) { return {LOOPBACK, socket.local_port()}; }

// Stores n in the first four bytes, lowest byte first, and fills the rest with 0xAB. For example,
// numbered(200, 6) is C8 00 00 00 AB AB. Below four bytes the number is cut short.
std::vector<uint8_t> numbered(uint32_t n, std::size_t size = 4) {
    std::vector<uint8_t> bytes(size, 0xAB);
    for (std::size_t i = 0; i < 4 && i < size; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
    return bytes;
}

// Reverses numbered(). Missing bytes count as 0, so a short or empty datagram reads as a small
// number; check the size where that matters.
uint32_t number_of(const std::vector<uint8_t>& bytes) {
    uint32_t n = 0;
    for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) n |= uint32_t{bytes[i]} << (8 * i);
    return n;
}

struct Received {
    Endpoint from;
    std::vector<uint8_t> bytes;
};

// Reads until `count` datagrams arrived or `limit_ms` passed.
std::vector<Received> receive_up_to(UdpSocket& socket, std::size_t count, int limit_ms = 2000) {
    std::vector<Received> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    Received r;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Waiting in short slices lets the loop check its deadline. The inner loop also stops at
        // count, so surplus datagrams stay unread for a later check.
        socket.wait_readable(20);
        while (got.size() < count && socket.receive(r.from, r.bytes)) got.push_back(r);
    }
    return got;
}

// Everything readable in one batch of reads (until receive() first says false).
std::vector<Received> one_batch(UdpSocket& socket) {
    // Does not wait, so callers must make sure that the datagrams have landed first.
    std::vector<Received> got;
    Received r;
    while (socket.receive(r.from, r.bytes)) got.push_back(r);
    return got;
}

// The listing itself holds a descriptor open and is counted too. Only the difference between two
// calls means anything.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The descriptor of the IPv4 UDP socket bound to `port` (the wrapper keeps it private).
int descriptor_bound_to(uint16_t port) {
    for (int fd = 0; fd < 4096; ++fd) {
        int type = 0;
        socklen_t type_length = sizeof type;
        sockaddr_in local;
        socklen_t length = sizeof local;
        // Closed numbers and descriptors that are not sockets make getsockopt fail and are passed
        // over, as are TCP sockets.
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM) continue;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

TEST(UdpSocket, ClosedSocketDoesNothing) {
    UdpSocket socket;
    EXPECT_FALSE(socket.is_open());
    EXPECT_EQ(socket.local_port(), 0);
    EXPECT_FALSE(socket.wait_readable(0));
    Endpoint from;
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(socket.receive(from, bytes));
    // Sending on a closed socket must neither crash nor leave anything for the flush and close
    // that follow.
    socket.send({LOOPBACK, 9}, numbered(1));
    socket.flush();
    socket.close();
}

TEST(UdpSocket, PortZeroGetsARealPort) {
    auto socket = open_loopback();
    EXPECT_TRUE(socket->is_open());
    EXPECT_NE(socket->local_port(), 0);
    EXPECT_FALSE(socket->wait_readable(0));
    socket->close();
    EXPECT_FALSE(socket->is_open());
    EXPECT_EQ(socket->local_port(), 0);
}

TEST(UdpSocket, TakenPortFailsAndLeavesNoSocket) {
    auto holder = open_loopback();
    const uint16_t port = holder->local_port();
    UdpSocket second;
    // Counted after the holder is open, so a descriptor left behind by the failed open would show
    // up as one more.
    const std::size_t before = open_descriptors();
    std::string error;
    EXPECT_FALSE(second.open_socket(port, error, LOOPBACK));
    EXPECT_EQ(error, "cannot use UDP port " + std::to_string(port) + ": socket error 98");
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(second.local_port(), 0);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(UdpSocket, ReopeningClosesTheFirstSocket) {
    UdpSocket socket;
    std::string error;
    ASSERT_TRUE(socket.open_socket(0, error, LOOPBACK)) << error;
    const uint16_t port = socket.local_port();
    // One socket is open here and one must be open after the second call, so equal counts show
    // that the first was replaced and not leaked.
    const std::size_t before = open_descriptors();
    // The same port can be bound again only if the first socket is gone.
    ASSERT_TRUE(socket.open_socket(port, error, LOOPBACK)) << error;
    EXPECT_EQ(socket.local_port(), port);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(UdpSocket, ZeroLengthDatagramAndSender) {
    auto receiver = open_loopback();
    auto sender = open_loopback();
    // An empty payload is a valid UDP datagram. receive() has to return true for it with no bytes,
    // so "empty" and "nothing there" must not be confused.
    sender->send(endpoint_of(*receiver), std::span<const uint8_t>{});
    sender->flush();
    const auto got = receive_up_to(*receiver, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].bytes.empty());
    EXPECT_EQ(got[0].from, endpoint_of(*sender));
}

TEST(UdpSocket, InvalidDestinationsAndOversizedDatagramsAreDropped) {
    auto receiver = open_loopback();
    auto sender = open_loopback();
    const uint16_t port = receiver->local_port();
    // Address 0 would reach a local socket if it were ever handed to the kernel.
    sender->send({0, port}, numbered(1));
    sender->send({LOOPBACK, 0}, numbered(2));
    // 65508 is one byte over the largest IPv4 UDP payload: 65535 less 20 bytes of IP header and 8
    // of UDP header is 65507, which is sent below.
    sender->send(endpoint_of(*receiver), numbered(3, 65508));
    sender->send(endpoint_of(*receiver), std::vector<uint8_t>(65508, 1));
    sender->send(endpoint_of(*receiver), numbered(4, 65507));
    sender->send(endpoint_of(*receiver), numbered(5));
    sender->flush();
    const auto got = receive_up_to(*receiver, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(number_of(got[0].bytes), 4u);
    EXPECT_EQ(got[0].bytes, numbered(4, 65507));
    EXPECT_EQ(number_of(got[1].bytes), 5u);
    // The reads above stop at two datagrams, so one that should have been dropped would turn up
    // here.
    EXPECT_TRUE(one_batch(*receiver).empty());
}

// 200 is more than one recvmmsg/sendmmsg batch, 3 is less; order and contents survive either way.
TEST(UdpSocket, BatchesKeepOrderAndContents) {
    for (const uint32_t count : {3u, 200u}) {
        SCOPED_TRACE(count);
        auto receiver = open_loopback();
        auto sender = open_loopback();
        for (uint32_t i = 0; i < count; ++i) {
            if (i % 2 == 0) {
                // Even numbers pass a temporary vector and odd ones a span, mixing both ways of
                // sending in one queue. Sizes grow with i, so a length paired with the wrong
                // buffer is noticed.
                sender->send(endpoint_of(*receiver), numbered(i, 4 + i));
            } else {
                const auto bytes = numbered(i, 4 + i);
                // The vector behind this span is gone before the flush, so the data has to be
                // copied when it is queued.
                sender->send(endpoint_of(*receiver), std::span<const uint8_t>(bytes));
            }
        }
        sender->flush();
        const auto got = receive_up_to(*receiver, count);
        ASSERT_EQ(got.size(), count);
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(got[i].bytes, numbered(i, 4 + i)) << i;
            EXPECT_EQ(got[i].from, endpoint_of(*sender));
        }
    }
}

TEST(UdpSocket, FullQueueFlushesItselfAndCloseSendsTheRest) {
    auto receiver = open_loopback();
    auto sender = open_loopback();
    for (uint32_t i = 0; i < 100; ++i) sender->send(endpoint_of(*receiver), numbered(i));
    // No flush yet: whatever arrived came from the queue filling up.
    const auto early = receive_up_to(*receiver, 100, 300);
    EXPECT_GT(early.size(), 0u);
    EXPECT_LT(early.size(), 100u);
    sender.reset();  // queued datagrams are sent, not lost, when the socket closes
    auto got = early;
    // The later datagrams are appended to the early ones, so the final loop checks the order 0 to
    // 99 across both ways of sending.
    for (auto& r : receive_up_to(*receiver, 100 - early.size())) got.push_back(r);
    ASSERT_EQ(got.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(number_of(got[i].bytes), i);
}

TEST(UdpSocket, MovedVectorIsSentAsIs) {
    auto receiver = open_loopback();
    auto sender = open_loopback();
    std::vector<uint8_t> bytes = numbered(7, 1000);
    // Kept only to compare addresses after the move; it is never read through.
    const uint8_t* data = bytes.data();
    sender->send(endpoint_of(*receiver), std::move(bytes));
    EXPECT_NE(bytes.data(), data);  // ownership was taken, not copied
    sender->flush();
    const auto got = receive_up_to(*receiver, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, numbered(7, 1000));
}

// The loopback broadcast address is refused by the kernel (no SO_BROADCAST);
// the datagrams around it must still go out, in order.
TEST(UdpSocket, RefusedDatagramIsLostAlone) {
    auto receiver = open_loopback();
    auto sender = open_loopback();
    // 0x7FFFFFFF is 127.255.255.255.
    const Endpoint broadcast{0x7FFFFFFFu, receiver->local_port()};
    for (uint32_t i = 0; i < 10; ++i) {
        // Numbers 1, 4 and 7 go to the broadcast address, which leaves seven to arrive. The
        // refusals fall in the middle of the batch, so sending has to resume after each one.
        sender->send(i % 3 == 1 ? broadcast : endpoint_of(*receiver), numbered(i));
    }
    sender->flush();
    const auto got = receive_up_to(*receiver, 7);
    ASSERT_EQ(got.size(), 7u);
    const std::vector<uint32_t> expected = {0, 2, 3, 5, 6, 8, 9};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(number_of(got[i].bytes), expected[i]);
}

TEST(UdpSocket, PortUnreachableDoesNotEndABatchOfReads) {
    auto receiver = open_loopback();
    auto sender = open_loopback();
    // Linux reports ICMP errors on unconnected sockets only with IP_RECVERR; turn it
    // on so the port-unreachable really reaches the receive loop.
    const int fd = descriptor_bound_to(receiver->local_port());
    ASSERT_GE(fd, 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);

    uint16_t closed_port = 0;
    {
        // Opening a socket and closing it again gives a port number that was free a moment ago, so
        // nobody should be listening there.
        auto gone = open_loopback();
        closed_port = gone->local_port();
    }
    receiver->send({LOOPBACK, closed_port}, numbered(99));
    receiver->flush();
    // No events are requested, because poll reports POLLERR regardless. A return value of 1
    // therefore means the error has arrived and not a datagram.
    pollfd entry{fd, 0, 0};
    ASSERT_EQ(poll(&entry, 1, 1000), 1);
    ASSERT_NE(entry.revents & POLLERR, 0) << "no port-unreachable arrived";

    for (uint32_t i = 0; i < 3; ++i) sender->send(endpoint_of(*receiver), numbered(i));
    sender->flush();
    ASSERT_TRUE(receiver->wait_readable(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let all three land
    // The pending error is met before the datagrams. one_batch stops at the first false, so
    // treating the error as "nothing to read" would give fewer than three.
    const auto got = one_batch(*receiver);
    ASSERT_EQ(got.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(number_of(got[i].bytes), i);
}

TEST(UdpSocket, WaitReadable) {
    auto receiver = open_loopback();
    auto sender = open_loopback();
    EXPECT_FALSE(receiver->wait_readable(10));
    // A negative timeout makes poll wait forever. Here it must return false, or the test would
    // hang.
    EXPECT_FALSE(receiver->wait_readable(-5));
    for (uint32_t i = 0; i < 10; ++i) sender->send(endpoint_of(*receiver), numbered(i));
    sender->flush();
    ASSERT_TRUE(receiver->wait_readable(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let all ten land
    // The first read takes all ten from the kernel; the nine left in the batch still count as readable.
    Endpoint from;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(receiver->receive(from, bytes));
    EXPECT_TRUE(receiver->wait_readable(0));
    // Nine remain after the single read above. Once they are taken, neither the batch nor the
    // kernel holds anything and the last wait is false.
    EXPECT_EQ(one_batch(*receiver).size(), 9u);
    EXPECT_FALSE(receiver->wait_readable(0));
}

}  // namespace
}  // namespace quorvane
