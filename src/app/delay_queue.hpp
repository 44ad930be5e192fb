#pragma once
// Datagrams held back by the simulated latency. Every entry is queued at the
// current time plus one fixed latency and the clock never goes back, so the
// queue is in order of due time and only its front is examined.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace quorvane {

struct HeldDatagram {
    uint64_t due_ms = 0;  // monotonic ms at which it may be sent
    Endpoint to;
    std::vector<uint8_t> bytes;
};

class DelayQueue {
public:
    // Takes over the datagram's bytes (no copy); `due_ms` must not be earlier than the last one pushed.
    void push(uint64_t due_ms, OutgoingDatagram&& datagram);
    // Queues on `socket` every datagram due at or before `now_ms`, in order; returns how many.
    size_t release_due(uint64_t now_ms, UdpSocket& socket);
    // Drops every held datagram unsent.
    void clear() { queue_.clear(); }

    bool empty() const { return queue_.empty(); }
    size_t size() const { return queue_.size(); }
    const HeldDatagram& front() const { return queue_.front(); }

private:
    std::deque<HeldDatagram> queue_;
};

}  // namespace quorvane
