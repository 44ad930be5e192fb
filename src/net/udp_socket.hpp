#pragma once
// Non-blocking IPv4 UDP socket. Reads are served from batches taken with
// recvmmsg; sends are queued and handed to the kernel in batches with
// sendmmsg by flush() (also when the queue is full), in the order given.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/endpoint.hpp"

namespace quorvane {

class UdpSocket {
public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds to `address` (host order, 0 = all) and `port` (0 = any free port).
    // Closes a socket already open first. On failure `error` holds the message.
    // `share_port` sets SO_REUSEPORT first, so that several sockets of this
    // process can serve one port (see open_port_sockets).
    bool open_socket(uint16_t port, std::string& error, uint32_t address = 0, bool share_port = false);

    // Takes over `fd`, a bound IPv4 UDP socket made by someone else (a service
    // manager): switches it to non-blocking mode and raises, never lowers, its
    // buffers. Closes a socket already open first. On failure `error` holds
    // the message and `fd` is closed.
    bool adopt(int fd, std::string& error);

    // True when a datagram can be read before `timeout_ms` passes (a hint only).
    bool wait_readable(int32_t timeout_ms);

    // One datagram: true with the sender and exactly its bytes (possibly none);
    // false when nothing more can be read now.
    bool receive(Endpoint& from, std::vector<uint8_t>& bytes);
    // As receive(), but only from the datagrams already taken from the kernel
    // (one recvmmsg batch): never a system call.
    bool receive_buffered(Endpoint& from, std::vector<uint8_t>& bytes);

    // Queues one datagram. Silently dropped when there is no socket, the
    // destination has address 0 or port 0, or it is longer than 65507 bytes.
    void send(const Endpoint& to, std::span<const uint8_t> bytes);
    void send(const Endpoint& to, std::vector<uint8_t>&& bytes);

    // Hands every queued datagram to the kernel. A datagram the kernel refuses
    // is lost alone; the rest of the batch is still sent.
    void flush();

    // The bound port, or 0 when there is no socket or the system cannot tell.
    uint16_t local_port() const;

    // Datagrams the kernel dropped because this socket's receive queue was
    // full (the count SO_RXQ_OVFL reports, read with SO_MEMINFO); 0 without a
    // socket. May be called from any thread.
    uint64_t receive_dropped() const;

    bool is_open() const { return fd_ >= 0; }
    int handle() const { return fd_; }
    void close();

private:
    // Non-blocking mode and buffer sizes; closes `fd` on failure.
    bool finish_setup(int fd, std::string& error);

    int fd_ = -1;
    struct Batch;
    Batch* batch_ = nullptr;  // receive and send batch buffers, allocated once
};

// "cannot use UDP port P: socket error N", the message of a port that cannot be bound.
std::string port_error(uint16_t port, int error_number);

}  // namespace quorvane
