/*
 * Keeps held datagrams first in, first out, and hands those that are due to a socket.
 */
#include "app/delay_queue.hpp"

#include <utility>

namespace quorvane {

void DelayQueue::push(uint64_t due_ms, OutgoingDatagram&& datagram) {
    queue_.push_back(HeldDatagram{due_ms, datagram.to, std::move(datagram.bytes)});
}

size_t DelayQueue::release_due(uint64_t now_ms, UdpSocket& socket) {
    size_t released = 0;
    while (!queue_.empty() && queue_.front().due_ms <= now_ms) {
        HeldDatagram& front = queue_.front();
        socket.send(front.to, std::move(front.bytes));
        // Popped only now, because `front` refers to the entry inside the queue.
        queue_.pop_front();
        ++released;
    }
    return released;
}

}  // namespace quorvane
