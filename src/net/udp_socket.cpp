#include "net/udp_socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

namespace quorvane {

namespace {

constexpr std::size_t RECEIVE_BATCH = 64;        // datagrams per recvmmsg
constexpr std::size_t RECEIVE_BUFFER = 65536;    // bytes per datagram slot, more than any IPv4 UDP payload
constexpr std::size_t SEND_BATCH = 64;           // queued datagrams per sendmmsg; a full queue flushes itself
constexpr std::size_t MAX_UDP_PAYLOAD = 65507;   // 65535 - 20 (IPv4 header) - 8 (UDP header)
constexpr int SOCKET_BUFFER_BYTES = 1048576;     // kernel receive and send buffer size

std::string socket_error(int number) { return "socket error " + std::to_string(number); }

sockaddr_in to_sockaddr(const Endpoint& e) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(e.port);
    address.sin_addr.s_addr = htonl(e.address);
    return address;
}

bool sendable(const Endpoint& to, std::size_t size) {
    return to.address != 0 && to.port != 0 && size <= MAX_UDP_PAYLOAD;
}

}  // namespace

struct UdpSocket::Batch {
    // Receiving: one recvmmsg fills up to RECEIVE_BATCH slots, handed out one by one.
    std::vector<uint8_t> receive_buffers = std::vector<uint8_t>(RECEIVE_BATCH * RECEIVE_BUFFER);
    std::array<mmsghdr, RECEIVE_BATCH> receive_messages{};
    std::array<iovec, RECEIVE_BATCH> receive_iov{};
    std::array<sockaddr_in, RECEIVE_BATCH> receive_from{};
    std::size_t received = 0;       // datagrams in the current batch
    std::size_t next_received = 0;  // the next one receive() hands out
    // The last batch came back short, so the kernel queue was empty then: the
    // next receive() after it reports "nothing more" without another system
    // call, and the caller's wait (poll) finds whatever arrived since.
    bool short_batch = false;

    // Sending: the queue, in the order send() was called.
    std::array<Endpoint, SEND_BATCH> queued_to{};
    std::array<std::vector<uint8_t>, SEND_BATCH> queued_bytes;
    std::size_t queued = 0;
    std::array<mmsghdr, SEND_BATCH> send_messages{};
    std::array<iovec, SEND_BATCH> send_iov{};
    std::array<sockaddr_in, SEND_BATCH> send_to{};

    Batch() {
        for (std::size_t i = 0; i < RECEIVE_BATCH; ++i) {
            receive_iov[i].iov_base = receive_buffers.data() + i * RECEIVE_BUFFER;
            receive_iov[i].iov_len = RECEIVE_BUFFER;
            receive_messages[i].msg_hdr.msg_iov = &receive_iov[i];
            receive_messages[i].msg_hdr.msg_iovlen = 1;
            receive_messages[i].msg_hdr.msg_name = &receive_from[i];
        }
        for (std::size_t i = 0; i < SEND_BATCH; ++i) {
            send_messages[i].msg_hdr.msg_iov = &send_iov[i];
            send_messages[i].msg_hdr.msg_iovlen = 1;
            send_messages[i].msg_hdr.msg_name = &send_to[i];
            send_messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
    }
};

UdpSocket::UdpSocket() : batch_(new Batch) {}

UdpSocket::~UdpSocket() {
    close();
    delete batch_;
}

std::string port_error(uint16_t port, int error_number) {
    return "cannot use UDP port " + std::to_string(port) + ": " + socket_error(error_number);
}

bool UdpSocket::open_socket(uint16_t port, std::string& error, uint32_t address, bool share_port) {
    close();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        error = "cannot create a UDP socket: " + socket_error(errno);
        return false;
    }
    const int on = 1;
    if (share_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        const int number = errno;
        ::close(fd);
        error = port_error(port, number);
        return false;
    }
    const sockaddr_in local = to_sockaddr(Endpoint{address, port});
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int number = errno;
        ::close(fd);
        error = port_error(port, number);
        return false;
    }
    return finish_setup(fd, error);
}

bool UdpSocket::adopt(int fd, std::string& error) {
    close();
    return finish_setup(fd, error);
}

bool UdpSocket::finish_setup(int fd, std::string& error) {
    // A blocking socket would stall the single-threaded main loop, so this one is checked.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int number = errno;
        ::close(fd);
        error = "cannot create a UDP socket: " + socket_error(number);
        return false;
    }
    // Best effort: the kernel caps the sizes asked for (net.core.rmem_max /
    // wmem_max) unless the process may force them (CAP_NET_ADMIN); the socket
    // works either way. Buffers already larger are kept: a handed-over socket
    // may have been given more (systemd's ReceiveBuffer= forces sizes past the cap).
    for (const auto& [option, forced] : {std::pair{SO_RCVBUF, SO_RCVBUFFORCE}, std::pair{SO_SNDBUF, SO_SNDBUFFORCE}}) {
        int current = 0;
        socklen_t length = sizeof current;
        // The kernel reports twice the size asked for (its bookkeeping share).
        if (::getsockopt(fd, SOL_SOCKET, option, &current, &length) == 0 && current / 2 >= SOCKET_BUFFER_BYTES) {
            continue;
        }
        const int size = SOCKET_BUFFER_BYTES;
        if (::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0) {
            (void)::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
        }
    }
    fd_ = fd;
    return true;
}

bool UdpSocket::wait_readable(int32_t timeout_ms) {
    if (fd_ < 0) return false;
    // Datagrams already taken from the kernel are readable at once.
    if (batch_->next_received < batch_->received) return true;
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeout_ms < 0 ? 0 : timeout_ms);
    return ready > 0 && (entry.revents & POLLIN) != 0;
}

bool UdpSocket::receive_buffered(Endpoint& from, std::vector<uint8_t>& bytes) {
    Batch& b = *batch_;
    while (b.next_received < b.received) {
        const std::size_t i = b.next_received++;
        const msghdr& header = b.receive_messages[i].msg_hdr;
        // Cannot happen with 64 KiB slots; skipped like a datagram too long to read.
        if ((header.msg_flags & MSG_TRUNC) != 0) continue;
        from.address = ntohl(b.receive_from[i].sin_addr.s_addr);
        from.port = ntohs(b.receive_from[i].sin_port);
        const uint8_t* data = b.receive_buffers.data() + i * RECEIVE_BUFFER;
        bytes.assign(data, data + b.receive_messages[i].msg_len);
        return true;
    }
    return false;
}

bool UdpSocket::receive(Endpoint& from, std::vector<uint8_t>& bytes) {
    if (fd_ < 0) return false;
    Batch& b = *batch_;
    for (;;) {
        if (receive_buffered(from, bytes)) return true;
        b.received = 0;
        b.next_received = 0;
        if (b.short_batch) {
            b.short_batch = false;
            return false;
        }
        for (std::size_t i = 0; i < RECEIVE_BATCH; ++i) {
            b.receive_messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            b.receive_messages[i].msg_hdr.msg_flags = 0;
            std::memset(&b.receive_from[i], 0, sizeof(sockaddr_in));
        }
        const int count = ::recvmmsg(fd_, b.receive_messages.data(), RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
        if (count > 0) {
            b.received = static_cast<std::size_t>(count);
            b.short_batch = b.received < RECEIVE_BATCH;
            continue;
        }
        // An ICMP port-unreachable for an earlier send surfaces here as ECONNREFUSED;
        // it says nothing about the datagrams waiting, so read on.
        if (count < 0 && (errno == ECONNREFUSED || errno == EMSGSIZE)) continue;
        return false;
    }
}

void UdpSocket::send(const Endpoint& to, std::span<const uint8_t> bytes) {
    if (fd_ < 0 || !sendable(to, bytes.size())) return;
    Batch& b = *batch_;
    // assign() reuses the slot's capacity from earlier sends.
    b.queued_bytes[b.queued].assign(bytes.begin(), bytes.end());
    b.queued_to[b.queued] = to;
    if (++b.queued == SEND_BATCH) flush();
}

void UdpSocket::send(const Endpoint& to, std::vector<uint8_t>&& bytes) {
    if (fd_ < 0 || !sendable(to, bytes.size())) return;
    Batch& b = *batch_;
    b.queued_bytes[b.queued] = std::move(bytes);
    b.queued_to[b.queued] = to;
    if (++b.queued == SEND_BATCH) flush();
}

void UdpSocket::flush() {
    Batch& b = *batch_;
    const std::size_t count = b.queued;
    b.queued = 0;
    if (fd_ < 0 || count == 0) return;
    for (std::size_t i = 0; i < count; ++i) {
        b.send_to[i] = to_sockaddr(b.queued_to[i]);
        b.send_iov[i].iov_base = b.queued_bytes[i].data();
        b.send_iov[i].iov_len = b.queued_bytes[i].size();
        b.send_messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    std::size_t next = 0;
    while (next < count) {
        const int sent = ::sendmmsg(fd_, b.send_messages.data() + next, static_cast<unsigned>(count - next), MSG_DONTWAIT);
        // sendmmsg stops at the first datagram it refuses (reporting the ones before it);
        // a call that sends nothing means the one at `next` was refused: lose it alone.
        next += sent > 0 ? static_cast<std::size_t>(sent) : 1;
    }
}

uint64_t UdpSocket::receive_dropped() const {
    if (fd_ < 0) return 0;
    // The socket's drop counter, the same one SO_RXQ_OVFL attaches to each
    // datagram; read directly it costs nothing per datagram and also shows
    // drops that no later datagram has reported yet.
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 || length <= SK_MEMINFO_DROPS * sizeof(uint32_t)) {
        return 0;
    }
    return info[SK_MEMINFO_DROPS];
}

uint16_t UdpSocket::local_port() const {
    if (fd_ < 0) return 0;
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    socklen_t length = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

void UdpSocket::close() {
    if (fd_ < 0) return;
    // Queued datagrams were accepted by send(); handing them over is one
    // non-blocking sendmmsg per 64 of them, cheap and unable to stall, so they
    // are sent rather than silently lost.
    flush();
    ::close(fd_);
    fd_ = -1;
    // Datagrams read from the old socket must not show up after a re-open.
    batch_->received = 0;
    batch_->next_received = 0;
    batch_->short_batch = false;
}

}  // namespace quorvane
